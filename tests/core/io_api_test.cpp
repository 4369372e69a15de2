/*
 * Tests the default file access. Readers come from api_.open_reader and are held in a
 * ReaderHandle. sequential_read answers 1 when every requested byte was read and 0 otherwise,
 * size() leaves the read position alone, and rewind() goes back to the start. Directory listings
 * name regular files and links to them by full path and are freed through their handle. A
 * caller-supplied reader that misreports its file shows which checks readWholeFile makes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_io_api.hpp"
#include "core/file_reader.hpp"
#include "korvanrt/io_api.hpp"
#include "scratch_files_fixture.hpp"

namespace korvanrt {
namespace {

namespace fs = std::filesystem;

using IOApiTest = ScratchFilesTest;

TEST_F(IOApiTest, MissingFileGivesEmptyHandle) {
  ReaderHandle reader = api_.open_reader((dir_ / "absent.bin").c_str());
  EXPECT_EQ(reader, nullptr);
  reader.reset();  // the empty handle's deleter must accept null
}

TEST_F(IOApiTest, ReaderKeepsPositionAcrossSizeAndReportsShortReads) {
  const std::string path = write("data.bin", "0123456789");
  ReaderHandle reader = api_.open_reader(path.c_str());
  ASSERT_NE(reader, nullptr);
  EXPECT_STREQ(reader->name(), path.c_str());

  char buffer[16] = {};
  // A full read of 4 bytes counts as one item, so the result is 1, not 4.
  ASSERT_EQ(reader->sequential_read(buffer, 4), 1u);
  // Asking for the size mid-read must not move the position; the next read starts at offset 4.
  EXPECT_EQ(reader->size(), 10);
  ASSERT_EQ(reader->sequential_read(buffer, 4), 1u);
  EXPECT_EQ(std::string(buffer, 4), "4567");  // size() did not move the position
  EXPECT_EQ(reader->sequential_read(buffer, 3), 0u) << "only 2 bytes remain";

  // After rewinding, a 10-byte read returns the whole file from offset 0.
  reader->rewind();
  ASSERT_EQ(reader->sequential_read(buffer, 10), 1u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  // A zero-length request also answers 0, the same as a short read.
  EXPECT_EQ(reader->sequential_read(buffer, 0), 0u);
}

// Probe overrides everything but mmap, so mmap reaches the base version, which returns null. The
// flag set in its destructor proves that the handle deletes through the virtual destructor.
TEST_F(IOApiTest, UniqDestroysThroughTheVirtualDestructor) {
  struct Probe : KorvanIOReader {
    explicit Probe(bool* destroyed) : destroyed_(destroyed) {}
    ~Probe() override { *destroyed_ = true; }
    size_t sequential_read(void*, size_t) const override { return 0; }
    void rewind() override {}
    int64_t size() const override { return 0; }
    const char* name() const override { return "probe"; }
    bool* destroyed_;
  };
  bool destroyed = false;
  {
    ReaderHandle handle = uniq<KorvanIOReader>(new Probe(&destroyed));
    EXPECT_EQ(handle->mmap(), nullptr);  // the base implementation
  }
  EXPECT_TRUE(destroyed);
  // A handle made from nullptr is empty, and resetting it must not fail.
  ReaderHandle none = uniq<KorvanIOReader>(nullptr);
  none.reset();
}

// Copies the count names into a vector and sorts them, so the comparison does not depend on the
// listing's order.
std::vector<std::string> namesOf(const DirectoryListing& listing) {
  std::vector<std::string> names(listing.names, listing.names + listing.count);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(IOApiTest, ListsRegularFilesAndLinksToThem) {
  write("a.json", "{}");
  write("b.bin", "x");
  fs::create_directory(dir_ / "sub");
  write("sub/hidden.bin", "y");
  fs::create_symlink(dir_ / "a.json", dir_ / "link.json");
  // The link to a directory, the dangling link and the file inside sub must all be left out: only
  // regular files and links to them are listed, and the listing does not descend.
  fs::create_symlink(dir_ / "sub", dir_ / "link_dir");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");

  // With or without a trailing slash, each name is the directory joined to the file by a single
  // "/".
  for (const std::string& base : {dir_.string(), dir_.string() + "/"}) {
    SCOPED_TRACE(base);
    DirectoryHandle listing = api_.open_directory(base.c_str());
    ASSERT_NE(listing, nullptr);
    const std::string prefix = dir_.string() + "/";
    EXPECT_EQ(namesOf(*listing), (std::vector<std::string>{prefix + "a.json", prefix + "b.bin",
                                                           prefix + "link.json"}));
  }
}

// An empty directory, a regular file and a missing path each give a listing that exists but has
// count 0 and null names.
TEST_F(IOApiTest, NonDirectoriesGiveEmptyListings) {
  fs::create_directory(dir_ / "empty");
  const std::string file = write("plain.txt", "z");
  for (const std::string& path : {(dir_ / "empty").string(), file, (dir_ / "missing").string()}) {
    SCOPED_TRACE(path);
    DirectoryHandle listing = api_.open_directory(path.c_str());
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(listing->count, 0u);
    EXPECT_EQ(listing->names, nullptr);
  }
  // Freeing a null listing must be accepted.
  freeDirectoryListing(nullptr);
}

// A reader supplied by a caller that misreports its file.
struct FaultyReader : KorvanIOReader {
  // The size and the read result are fixed at construction, so readWholeFile can be handed a
  // negative size or a read that reports failure.
  FaultyReader(int64_t size, size_t readResult) : size_(size), readResult_(readResult) {}
  size_t sequential_read(void*, size_t) const override { return readResult_; }
  void rewind() override {}
  int64_t size() const override { return size_; }
  const char* name() const override { return "faulty.json"; }
  int64_t size_;
  size_t readResult_;
};

TEST(ReadWholeFileTest, RejectsNegativeSizesAndShortReads) {
  FaultyReader negative(-1, 1);
  EXPECT_THROW(
      {
        try {
          // A negative size is refused with a message that names the reader's name().
          readWholeFile(negative);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Cannot determine the size of model file faulty.json");
          // Rethrows after checking the text so that EXPECT_THROW still sees the exception.
          throw;
        }
      },
      std::runtime_error);
  FaultyReader shortRead(8, 0);
  // A size of 8 with a read that answers 0 must throw.
  EXPECT_THROW(readWholeFile(shortRead), std::runtime_error);
  FaultyReader empty(0, 0);
  // A zero size yields an empty string, even though this reader's read answers 0.
  EXPECT_EQ(readWholeFile(empty), "");
}

}  // namespace
}  // namespace korvanrt
