// Runs one inference of a model package through the public interface: every
// float input filled with 0.5 (others with 0), a summary of every output
// printed.
//
//   run_model PACKAGE_DIR [DEVICE]
//
// PACKAGE_DIR is a package directory as korvan-pack writes it
// (<build>/examples/conv_bf16/conv_bf16); DEVICE is the device generation
// (default tmk). Exit code 0 when the inference ran, 2 on any error.

#include <korvanrt/client.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

using namespace korvanrt::client;

namespace {

// The session is destroyed with korvan_client_Model_destroyImpl, also when
// an inference throws.
struct SessionDeleter {
  void operator()(ImplBase* session) const { korvan_client_Model_destroyImpl(session); }
};
using Session = std::unique_ptr<ImplBase, SessionDeleter>;

int run(const std::string& packageDir, const std::string& device) {
  Options options;
  options.modelPath = packageDir;
  options.deviceName = device;  // without one, every inference is refused
  Session session(korvan_client_Model_createImpl(&options, sizeof(options)));

  // Handles describing the caller's side of every input and output; the
  // caller owns the memory behind them.
  std::vector<ErtTensorType> inputs = session->getIOTensors("inputs", false);
  std::vector<ErtTensorType> outputs = session->getIOTensors("outputs", false);
  std::vector<std::vector<unsigned char>> memory;
  for (auto& input : inputs) {
    const TensorMetadataType meta = input.impl->getMetadata();
    memory.emplace_back(meta.size);
    if (meta.dtype == FP32) {
      std::vector<float> values(meta.size / sizeof(float), 0.5f);
      std::memcpy(memory.back().data(), values.data(), meta.size);
    }
    input.data = memory.back().data();
  }
  for (auto& output : outputs) {
    memory.emplace_back(output.impl->getMetadata().size);
    output.data = memory.back().data();
  }

  session->forwardErtTensor(inputs, outputs);  // throws on failure

  for (const auto& output : outputs) {
    const TensorMetadataType meta = output.impl->getMetadata();
    std::printf("%s:", meta.name.c_str());
    if (meta.dtype == FP32) {
      const auto* y = static_cast<const float*>(output.data);
      const std::size_t count = meta.size / sizeof(float);
      const float largest = count == 0 ? 0.0f : *std::max_element(y, y + count);
      std::printf(" %zu values, largest %g, first", count, static_cast<double>(largest));
      for (std::size_t i = 0; i < 4 && i < count; ++i)
        std::printf(" %g", static_cast<double>(y[i]));
    } else {
      std::printf(" %zu bytes", static_cast<std::size_t>(meta.size));
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s PACKAGE_DIR [DEVICE]\n", argv[0]);
    return 2;
  }
  try {
    return run(argv[1], argc == 3 ? argv[2] : "tmk");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
}
