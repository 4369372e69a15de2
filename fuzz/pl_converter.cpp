// Programmable-logic converter runs: the bytes choose the converter and give
// its arguments (kind, then value bytes of the kind's width) over two small
// buffers and a sub-buffer of the first.

#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "qel/emulator.hpp"
#include "qel/fabpak_builder.hpp"
#include "qel/qel.hpp"

namespace {

// Built once and shared by every input: a container with the converters, a context on device 1,
// one kernel per converter name, and three buffers.
struct Fabric {
  Fabric() {
    container = qel::fabpak(qel::fabpak_builder(qel::uuid(std::array<uint8_t, 16>{0x46, 0x5b}))
                                .add_pl_converters()
                                .build());
    device = qel::device(1);
    device.register_fabpak(container);
    context = qel::hw_context(device, container.get_uuid(), qel::hw_context::access_mode::shared);
    for (const auto& name : qel::pl_converter_names()) kernels.emplace_back(context, name);
    buffers = {qel::bo(device, 512, 0), qel::bo(device, 1024, 1)};
    // Index 2 is a sub-buffer of buffers[0], so it overlaps the first buffer's memory.
    buffers.emplace_back(buffers[0], 128, 200);
  }
  qel::fabpak container;
  qel::device device;
  qel::hw_context context;
  std::vector<qel::kernel> kernels;
  std::vector<qel::bo> buffers;
};

// Reads the bytes front to back; once they run out, byte() and value() both return 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Up to `n` bytes, zero-padded.
  uint64_t value(size_t n) {
    uint64_t v = 0;
    // Clamped to what is left: with size_ 10, pos_ 8 and n 8, take is 2 and the other six bytes of
    // v stay zero.
    const size_t take = std::min(n, size_ - std::min(pos_, size_));
    std::memcpy(&v, data_ + pos_, take);
    pos_ += take;
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static Fabric f;
  Input in(bytes, size);
  try {
    // The first byte picks the converter by modulo.
    qel::run run(f.kernels[in.byte() % f.kernels.size()]);
    for (int i = 0; i < 20 && !in.empty(); ++i) {
      // Kinds 0 to 2 pass a buffer, 3 a 32-bit value from 4 bytes, 4 a 64-bit value, 5 a double
      // from 8 raw bytes.
      const uint8_t kind = in.byte() % 6;
      if (kind < 3) {
        run.set_arg_at_index(i, f.buffers[kind]);
      } else if (kind == 3) {
        run.set_arg_at_index(i, static_cast<uint32_t>(in.value(4)));
      } else if (kind == 4) {
        run.set_arg_at_index(i, in.value(8));
      } else {
        const uint64_t bits = in.value(8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        run.set_arg_at_index(i, d);
      }
    }
    run.start();
    // A run still queued or running after two seconds is cleared by resetting the emulator before
    // the unlimited wait.
    const auto state = run.wait(std::chrono::milliseconds(2000));
    if (state == qel::command_state::queued || state == qel::command_state::running) {
      qel::emu::reset();
      run.wait();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
