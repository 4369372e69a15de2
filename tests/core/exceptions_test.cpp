/*
 * Checks the text of the runtime's exceptions. KorvanRTException puts "file:line: " before the
 * message, KORVAN_THROW supplies the raising file's base name and line, and BadArgsException turns
 * a code into a fixed text after "Model argument error: ".
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "korvanrt/types.hpp"

namespace {

TEST(Exceptions, KorvanRTExceptionDecoratesWithFileAndLine) {
  try {
    throw korvanrt::KorvanRTException("boom", "korvan_rt/src/Thing", 42);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "korvan_rt/src/Thing:42: boom");
  }
}

TEST(Exceptions, ThrowMacroNamesTheRaisingFile) {
  int line = 0;
  try {
    // Records the line of the KORVAN_THROW below, so that statement must stay directly after this
    // one.
    line = __LINE__ + 1;
    KORVAN_THROW("bad thing");
  } catch (const korvanrt::KorvanRTException& e) {
    // Only the file's base name appears, with no directory.
    EXPECT_EQ(std::string(e.what()), "exceptions_test.cpp:" + std::to_string(line) + ": bad thing");
  }
}

TEST(Exceptions, BadArgsTexts) {
  // Codes outside 0 to 4, such as 9 and -1, leave just the prefix with nothing after it.
  const std::pair<int, const char*> cases[] = {
      {0, "No error"},
      {1, "Incompatible input shape"},
      {2, "Incompatible output shape"},
      {3, "Wrong number of inputs"},
      {4, "Wrong number of outputs"},
      {9, ""},
      {-1, ""},
  };
  for (const auto& [code, text] : cases) {
    korvanrt::client::BadArgsException e(code);
    EXPECT_EQ(std::string(e.what()), std::string("Model argument error: ") + text);
    // what() called through the base class reference gives the same text.
    const korvanrt::client::Exception& base = e;
    EXPECT_STREQ(base.what(), e.what());
  }
}

}  // namespace
