// The default reader's memory of a model file, and the scanner of text
// weights images.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_io_api.hpp"
#include "core/hex_words.hpp"
#include "korvanrt/io_api.hpp"
#include "scratch_files_fixture.hpp"

namespace korvanrt {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kPage = 4096;

using FileMappingTest = ScratchFilesTest;

std::string patterned(size_t size) {
  std::string s(size, '\0');
  std::mt19937 random(static_cast<uint32_t>(size));
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

TEST_F(FileMappingTest, MapsTheWholeFileOnPagesWithZerosAfterIt) {
  for (const size_t size :
       {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{3 * 4096 + 17}}) {
    SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
    const std::string content = patterned(size);
    const std::string path = write("w.bin", content);
    ReaderHandle reader = api_.open_reader(path.c_str());
    ASSERT_NE(reader, nullptr);

    auto* mapped = static_cast<const char*>(reader->mmap());
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mapped) % kPage, 0u);
    EXPECT_EQ(std::memcmp(mapped, content.data(), size), 0);
    // Readable up to the size rounded to pages; the rest of the last page is zero.
    const size_t whole = (size + kPage - 1) / kPage * kPage;
    EXPECT_EQ(std::string(mapped + size, whole - size), std::string(whole - size, '\0'));
    EXPECT_EQ(reader->mmap(), mapped) << "one mapping per reader";
    EXPECT_EQ(reader->size(), static_cast<int64_t>(size));

    // Reading does not depend on the mapping.
    std::string read(size, '\0');
    ASSERT_EQ(reader->sequential_read(read.data(), size), 1u);
    EXPECT_EQ(read, content);
  }
}

TEST_F(FileMappingTest, WritesToTheMappingNeverReachTheFile) {
  const std::string content = patterned(5000);
  const std::string path = write("w.bin", content);
  {
    ReaderHandle reader = api_.open_reader(path.c_str());
    auto* mapped = static_cast<char*>(reader->mmap());
    ASSERT_NE(mapped, nullptr);
    std::memset(mapped, 0x5a, 5000);
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

// The file written in place or cut short while a reader holds it in memory
// (a runner's weights): the memory keeps what was read, and reading it does
// not fault.
TEST_F(FileMappingTest, LaterChangesToTheFileDoNotReachTheMemory) {
  const size_t size = 3 * 4096 + 17;
  const struct {
    const char* what;
    void (*edit)(const std::string& path, size_t size);
  } cases[] = {
      {"truncated to nothing", [](const std::string& path, size_t) { fs::resize_file(path, 0); }},
      {"truncated inside its first page",
       [](const std::string& path, size_t) { fs::resize_file(path, 100); }},
      {"written over in place",
       [](const std::string& path, size_t n) {
         std::fstream(path, std::ios::in | std::ios::out | std::ios::binary)
             << std::string(n, '\x5a');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = patterned(size);
    const std::string path = write("w.bin", content);
    ReaderHandle reader = api_.open_reader(path.c_str());
    ASSERT_NE(reader, nullptr);
    auto* memory = static_cast<const char*>(reader->mmap());
    ASSERT_NE(memory, nullptr);
    c.edit(path, size);
    EXPECT_EQ(std::memcmp(memory, content.data(), size), 0);
    EXPECT_EQ(reader->size(), static_cast<int64_t>(size));
  }
}

TEST_F(FileMappingTest, EmptyFilesAndPipesAreNotMapped) {
  const std::string empty = write("empty.bin", "");
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer, so that opening the pipe for reading does not wait.
  std::fstream writer(fifo, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(writer.is_open());
  for (const std::string& path : {empty, fifo}) {
    SCOPED_TRACE(path);
    ReaderHandle reader = api_.open_reader(path.c_str());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->mmap(), nullptr);
  }
}

// The words `in >> std::hex >> word` reads, the behaviour the scanner keeps.
std::vector<uint32_t> streamWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<uint32_t> words;
  uint32_t w = 0;
  while (in >> std::hex >> w) words.push_back(w);
  return words;
}

// The scanner's words, the text handed over in pieces of `piece` bytes (or
// of random sizes with 0).
std::vector<uint32_t> scannedWords(const std::string& text, size_t piece, std::mt19937& random) {
  HexWordScanner scanner;
  std::vector<uint32_t> words;
  auto sink = [&](uint32_t w) { words.push_back(w); };
  bool going = true;
  for (size_t at = 0; at < text.size() && going;) {
    const size_t n = std::min(text.size() - at, piece != 0 ? piece : 1 + random() % 11);
    going = scanner.feed(text.data() + at, n, sink);
    at += n;
  }
  if (going) scanner.finish(sink);
  return words;
}

TEST(HexWordScannerTest, ReadsWordsAsTheStreamDoes) {
  const std::vector<std::string> cases = {
      "",
      "00000000\n12345678\nfedcba98\n",  // the written form
      "FFFFFFFF ffffffff\t0\r\n1",
      "  \v\f 7",            // blanks of every kind
      "0x1F 0X2e -1 +5",     // prefixes and signs; -1 wraps
      "-0x10 - 3",           // a sign alone ends the list
      "100000000 5",         // beyond 32 bits ends the list
      "0000000000000001 2",  // leading zeros do not overflow
      "12,34",               // a separator that is not blank ends it
      "12-3 4",              // a sign starts the next token
      "0x 5",                // "0x" without digits
      "0x0x3 4",             // one prefix only: "0x0" then "x3"
      "00x5",                // the zero prefix does not repeat
      "deadbeefcafe",        // twelve digits
      "abcdefgh",            // digits, then a letter
      "12345678g 1",         // eight digits, then a letter
      "0",
      "0x",
      "+",
      std::string("1\0002", 3),
  };
  std::mt19937 random(7);
  for (const std::string& text : cases) {
    SCOPED_TRACE("text \"" + text + "\"");
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{9}, size_t{4096}})
      EXPECT_EQ(scannedWords(text, piece, random), streamWords(text)) << "pieces of " << piece;
  }
}

TEST(HexWordScannerTest, AgreesWithTheStreamOnRandomText) {
  const std::string alphabet = "0123456789abcdefABCDEF0000ffffxX-+ \n\t\r.,g\x80";
  std::mt19937 random(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 48, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    ASSERT_EQ(scannedWords(text, 0, random), streamWords(text)) << "text \"" << text << "\"";
  }
}

}  // namespace
}  // namespace korvanrt
