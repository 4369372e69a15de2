// In-memory packages that carry their user model library: the session writes
// it under the cache directory and uses it like the library of a directory
// package.

#include <vector>

#include "package_generated.h"
#include "session_fixture.hpp"

namespace session_test {
namespace {

using korvanrt::client::Tensor;
namespace fbs = trelm::fbs;

// Copies a flatbuffers byte vector into an owned vector for the builder's Direct helpers; a null
// field gives an empty vector, so callers that must keep a field absent test the source pointer
// and pass nullptr.
std::vector<uint8_t> bytesOf(const flatbuffers::Vector<uint8_t>* v) {
  return v ? std::vector<uint8_t>(v->begin(), v->end()) : std::vector<uint8_t>();
}

// `package` with a host library (`fileName`, `library`) added to every model,
// each model renamed `entryName` when one is given.
std::string withHostLibrary(const std::string& package, const std::string& fileName,
                            const std::vector<uint8_t>& library,
                            const std::string& entryName = "") {
  // A finished flatbuffer cannot be extended, so the package is rebuilt table by table into a new
  // builder; each shared entry keeps its key and container bytes.
  const auto* root = fbs::GetModelPackage(package.data());
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<fbs::SharedEntry>> shared;
  if (root->shared())
    for (const auto* e : *root->shared()) {
      const auto fabpak = bytesOf(e->fabpak());
      shared.push_back(fbs::CreateSharedEntryDirect(b, e->key()->c_str(), &fabpak));
    }
  std::vector<flatbuffers::Offset<fbs::ModelEntry>> models;
  for (const auto* m : *root->models()) {
    std::vector<flatbuffers::Offset<fbs::SubPartition>> subs;
    for (const auto* s : *m->sub_partitions()) {
      const auto* bin = s->transaction()->binary();
      const auto data = bytesOf(bin->data()), ctrl = bytesOf(bin->ctrl_pkt()),
                 patch = bytesOf(bin->ctrl_pkt_patch_json());
      // The data vector is always written, while the ELF name, control packet and patch JSON stay
      // absent when the source lacks them.
      const auto binary = fbs::CreateBinaryDirect(
          b, bin->is_elf(), bin->elf_name() ? bin->elf_name()->c_str() : nullptr, &data,
          bin->ctrl_pkt() ? &ctrl : nullptr, bin->ctrl_pkt_patch_json() ? &patch : nullptr);
      const auto transaction = fbs::CreateTransaction(b, binary);
      // An offset of 0 leaves the weights table out, as for a sub-partition that had none.
      flatbuffers::Offset<fbs::Weights> weights = 0;
      if (s->weights()) {
        const auto w = bytesOf(s->weights()->data());
        weights = fbs::CreateWeightsDirect(b, s->weights()->is_binary(), &w);
      }
      const auto hsi = bytesOf(s->hsi()), ext = bytesOf(s->external_buffer_json());
      subs.push_back(fbs::CreateSubPartitionDirect(
          b, &hsi, s->external_buffer_json() ? &ext : nullptr,
          s->shared_key() ? s->shared_key()->c_str() : nullptr, transaction, weights));
    }
    // Each model gets its own host library table, all with the same file name and bytes.
    const auto host = fbs::CreateHostLibraryDirect(b, fileName.c_str(), &library);
    // An empty entryName keeps the source model's name; the refusal test puts path-like names here
    // to see whether they could reach outside the cache.
    models.push_back(fbs::CreateModelEntryDirect(
        b, entryName.empty() ? m->name()->c_str() : entryName.c_str(), nullptr,
        m->partition_info() ? m->partition_info()->c_str() : nullptr, &subs, host));
  }
  b.Finish(fbs::CreateModelPackageDirect(b, &shared, &models));
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

TEST(SessionMemoryPackage, HostLibraryIsWrittenToTheCacheAndUsed) {
  const Scratch cache;
  const std::string plain = readText(writtenExamples() / "batch_double" / "batch_double.kpkg");
  const std::string text = readText(SESSION_TEST_USER_LIB);
  const std::vector<uint8_t> library(text.begin(), text.end());
  const std::string package = withHostLibrary(plain, "libkorvan_usermodel.so", library);
  Session s = openSession(memoryOptions(package, "batch_double", cache.dir));
  EXPECT_EQ(readText(cache.dir / "batch_double" / "libkorvan_usermodel.so"), text);

  // The written library runs the model through the runtime.
  const auto ref = referenceOf(writtenExamples(), example("batch_double"));
  // 1x8x2x2 fp32 is 32 elements or 128 bytes; copy_n takes exactly that many bytes from the
  // reference input.
  HostTensor in = HostTensor::zeros(ElementType::fp32, {1, 8, 2, 2});
  std::copy_n(ref.inputs[0].bytes.begin(), in.bytes.size(), in.bytes.begin());
  HostTensor out = HostTensor::zeros(ElementType::fp32, {1, 8, 2, 2});
  const std::vector<Tensor> ins{{in.bytes.data(), {1, 8, 2, 2}}};
  std::vector<Tensor> outs{{out.bytes.data(), {1, 8, 2, 2}}};
  s->forward(ins, outs);
  EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), ref.outputs[0].bytes.begin()));
}

TEST(SessionMemoryPackage, HostLibraryNamesOutsideTheCacheAreRefused) {
  const Scratch cache;
  const std::string plain = readText(writtenExamples() / "batch_double" / "batch_double.kpkg");
  // Each name has a directory part or is "..", including "sub/dir.so", which would stay under the
  // cache; all must give the same message.
  for (const char* name : {"../escape.so", "/tmp/escape.so", "sub/dir.so", ".."}) {
    const std::string package = withHostLibrary(plain, name, {1, 2, 3});
    EXPECT_EQ(messageOf([&] { openSession(memoryOptions(package, "batch_double", cache.dir)); }),
              "ERROR: Failed to open host binary file")
        << name;
  }
  // The library would be written under <cache>/batch_double, so "../escape.so" would have reached
  // this path.
  EXPECT_FALSE(fs::exists(cache.dir / "escape.so"));
  // The model entry's name is the library's directory in the cache.
  const fs::path inside = cache.dir / "inside";
  for (const std::string& entry :
       std::vector<std::string>{"../escape", (cache.dir / "escape").string(), "a/b", ".."}) {
    // The same name is used for the entry and for the model opened, so the lookup finds the entry
    // and only the name check can refuse it.
    const std::string package = withHostLibrary(plain, "libkorvan_usermodel.so", {1, 2, 3}, entry);
    EXPECT_EQ(messageOf([&] { openSession(memoryOptions(package, entry, inside)); }),
              "ERROR: Failed to open host binary file")
        << entry;
  }
  EXPECT_FALSE(fs::exists(cache.dir / "escape"));
}

}  // namespace
}  // namespace session_test
