/*
 * Tests for parseRuntimeOptions, which reads the JSON file named by the "config_json" option into
 * the caller's option map and sets the profiling flag and profiling begin time. A fixture writes
 * configuration files into a scratch directory, and apply() runs the parser on a map holding only
 * that path. The tests check how each kind of JSON value converts and which keys are taken, and
 * that partition-pass settings replace the top level. They also check that bad files or arrays
 * throw while leaving the map unchanged. A last test checks the type errors raised when the
 * options are read as a session reads them.
 */
#include "client/runtime_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime_config.hpp"
#include "korvanrt/types.hpp"
#include "profiling/begin_time.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvanrt::client::parseRuntimeOptions;
using OptionMap = std::map<std::string, std::any>;
using ::testing::EndsWith;

// A scratch directory removed with the fixture.
class RuntimeOptions : public ::testing::Test {
 protected:
  std::string writeConfig(const std::string& text, const std::string& name = "config.json") {
    const fs::path path = dir_ / name;
    // Each call with the same name overwrites the file, so one fixture can apply many
    // configurations in turn.
    std::ofstream(path) << text;
    return path.string();
  }

  // Applies `text` as configuration file to a map holding only its path.
  OptionMap apply(const std::string& text) {
    OptionMap options{{"config_json", writeConfig(text)}};
    bool profiling = false;
    parseRuntimeOptions(options, profiling);
    // Erasing the path leaves only what the parser stored, so an empty result means the file set
    // nothing.
    options.erase("config_json");
    return options;
  }

  const korvanrt_test::ScratchDir scratch_{"runtime_options"};
  // This works only because scratch_ is declared first and is therefore constructed before dir_
  // copies its directory.
  const fs::path dir_ = scratch_.dir;
};

// Equality of option values of the types the configuration file produces.
bool sameValue(const std::any& a, const std::any& b) {
  // Types must match exactly, so int32_t 4 and double 4.0 compare unequal, and any type not listed
  // below is never equal.
  if (a.type() != b.type()) return false;
  if (auto* x = std::any_cast<std::string>(&a)) return *x == std::any_cast<std::string>(b);
  if (auto* x = std::any_cast<bool>(&a)) return *x == std::any_cast<bool>(b);
  if (auto* x = std::any_cast<int32_t>(&a)) return *x == std::any_cast<int32_t>(b);
  if (auto* x = std::any_cast<double>(&a)) return *x == std::any_cast<double>(b);
  if (auto* x = std::any_cast<std::vector<std::string>>(&a)) {
    return *x == std::any_cast<std::vector<std::string>>(b);
  }
  if (auto* x = std::any_cast<std::vector<int32_t>>(&a)) {
    return *x == std::any_cast<std::vector<int32_t>>(b);
  }
  if (auto* x = std::any_cast<std::vector<double>>(&a)) {
    return *x == std::any_cast<std::vector<double>>(b);
  }
  return false;
}

// Integers within int32_t range become int32_t and others are dropped, while numbers written with
// a fraction or exponent stay double. Empty arrays, nested arrays, and arrays holding bools or
// nulls are ignored as a whole.
TEST_F(RuntimeOptions, ConvertsEachKindOfJsonValue) {
  const struct {
    const char* json;
    std::any expected;  // empty: the member is ignored
  } cases[] = {
      {R"("truncate")", std::string("truncate")},
      {"true", true},
      {"false", false},
      {"4", int32_t{4}},
      {"-2147483648", int32_t{INT32_MIN}},
      {"2147483647", int32_t{INT32_MAX}},
      {"4.0", 4.0},
      {"-1.5e3", -1500.0},
      {R"(["a", "b"])", std::vector<std::string>{"a", "b"}},
      {"[1, -2]", std::vector<int32_t>{1, -2}},
      {"[1.5, 2]", std::vector<double>{1.5, 2.0}},
      {"2147483648", {}},
      {"-2147483649", {}},
      {"null", {}},
      {"{}", {}},
      {R"({"a": 1})", {}},
      {"[]", {}},
      {"[true]", {}},
      {"[null, 1]", {}},
      {"[[1]]", {}},
      {"[4294967296]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Each case becomes the value of a settable option in a one-member object.
    const OptionMap options = apply(std::string(R"({"rounding_mode": )") + c.json + "}");
    if (!c.expected.has_value()) {
      EXPECT_TRUE(options.empty());
      continue;
    }
    ASSERT_EQ(options.count("rounding_mode"), 1u);
    EXPECT_TRUE(sameValue(options.at("rounding_mode"), c.expected));
  }
}

// The kind named in the error follows the first element. An integer first demands integers, so [1,
// 2.5] fails even though [1.5, 2] converts to doubles.
TEST_F(RuntimeOptions, MixedArraysAreRejectedAndChangeNothing) {
  const struct {
    const char* json;
    const char* kind;
  } cases[] = {
      {R"([1, "a"])", "integers"}, {"[1, 2.5]", "integers"},     {"[1, 4294967296]", "integers"},
      {R"(["a", 1])", "strings"},  {R"([1.5, "x"])", "numbers"}, {"[1.5, null]", "numbers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The valid option comes first in the list of settable options: it must
    // not be stored either.
    OptionMap options{{"config_json", writeConfig(std::string(R"({"num_of_trelmrt_threads": 2,)") +
                                                  R"( "perf_mem_trade_off": )" + c.json + "}")},
                      {"num_of_trelmrt_threads", int32_t{8}}};
    bool profiling = false;
    try {
      parseRuntimeOptions(options, profiling);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Config JSON option perf_mem_trade_off: array elements must all be ") +
                    c.kind);
    }
    EXPECT_EQ(options.size(), 2u);
    EXPECT_EQ(std::any_cast<int32_t>(options.at("num_of_trelmrt_threads")), 8);
  }
}

TEST_F(RuntimeOptions, OnlySettableOptionsAreTakenAndReplaceTheCallers) {
  OptionMap options{{"config_json", writeConfig(R"({
      "num_of_trelmrt_threads": 3, "rounding_mode": "truncate",
      "perf_mem_trade_off": "low mem", "tvg_python_runtime_cfg": "cfg.json",
      "pl_converter_fabpak_path": "pl.fabpak", "use_host_ptr": true,
      "fabpak_path": "other.fabpak", "vistrel_profiling": true})")},
                    {"rounding_mode", std::string("round-to-nearest-even")}};
  bool profiling = false;
  parseRuntimeOptions(options, profiling);
  // The seven entries are config_json plus the six settable keys. The file's fabpak_path and
  // vistrel_profiling are not taken, so the profiling flag stays off.
  EXPECT_EQ(options.size(), 7u);
  EXPECT_EQ(options.count("fabpak_path"), 0u);
  EXPECT_EQ(options.count("vistrel_profiling"), 0u);
  EXPECT_FALSE(profiling);
  EXPECT_EQ(std::any_cast<int32_t>(options.at("num_of_trelmrt_threads")), 3);
  EXPECT_EQ(std::any_cast<std::string>(options.at("rounding_mode")), "truncate");
  EXPECT_EQ(std::any_cast<std::string>(options.at("perf_mem_trade_off")), "low mem");
  EXPECT_EQ(std::any_cast<std::string>(options.at("tvg_python_runtime_cfg")), "cfg.json");
  EXPECT_EQ(std::any_cast<std::string>(options.at("pl_converter_fabpak_path")), "pl.fabpak");
  EXPECT_TRUE(std::any_cast<bool>(options.at("use_host_ptr")));
}

// Each case is checked only by whether rounding_mode ends up stored and with which value.
TEST_F(RuntimeOptions, PartitionPassSuppliesTheSettings) {
  const struct {
    const char* json;
    const char* roundingMode;  // null: not set
  } cases[] = {
      // The pass's settings replace the top level completely.
      {R"({"rounding_mode": "top", "passes": [{"name": "trelm_partition",
           "trelm_config": {"num_of_trelmrt_threads": 4}}]})",
       nullptr},
      // The first partition pass with settings wins; others are skipped.
      {R"({"passes": [{"name": "other", "trelm_config": {"rounding_mode": "other"}},
                      {"name": "trelm_partition"},
                      "not an object",
                      {"name": "trelm_partition", "trelm_config": {"rounding_mode": "first"}},
                      {"name": "trelm_partition", "trelm_config": {"rounding_mode": "second"}}]})",
       "first"},
      // Without a partition pass, or when "passes" is no list, the top level counts.
      {R"({"rounding_mode": "top", "passes": [{"name": "other"}]})", "top"},
      {R"({"rounding_mode": "top", "passes": {"name": "trelm_partition",
           "trelm_config": {"rounding_mode": "pass"}}})",
       "top"},
      // Settings that are not an object, or a document that is none, set nothing.
      {R"({"passes": [{"name": "trelm_partition", "trelm_config": 5}]})", nullptr},
      {R"(["rounding_mode", "top"])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const OptionMap options = apply(c.json);
    if (c.roundingMode == nullptr) {
      EXPECT_EQ(options.count("rounding_mode"), 0u);
    } else {
      ASSERT_EQ(options.count("rounding_mode"), 1u);
      EXPECT_EQ(std::any_cast<std::string>(options.at("rounding_mode")), c.roundingMode);
    }
  }
}

TEST_F(RuntimeOptions, DeeplyNestedFileIsParsed) {
  // 200000 levels of nesting inside an ignored member must parse without failing, and only the
  // settable option comes out.
  constexpr int kDepth = 200000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  const OptionMap options = apply(R"({"ignored": )" + deep + R"(, "rounding_mode": "truncate"})");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(std::any_cast<std::string>(options.at("rounding_mode")), "truncate");
}

TEST_F(RuntimeOptions, BadFilesThrowAndChangeNothing) {
  // The first file is cut off after a comma and the second has 200000 unclosed brackets. Both must
  // fail as parse errors naming the file.
  const std::string notJson = writeConfig(R"({"rounding_mode": "truncate",)", "bad.json");
  const std::string deepUnterminated = writeConfig(std::string(200000, '['), "deep.json");
  for (const std::string& path : {notJson, deepUnterminated}) {
    OptionMap options{{"config_json", path}, {"vistrel_profiling", true}};
    bool profiling = false;
    try {
      parseRuntimeOptions(options, profiling);
      ADD_FAILURE() << "accepted " << path;
    } catch (const korvanrt::KorvanRTException& e) {
      EXPECT_THAT(e.what(), EndsWith(": Error: failed to parse JSON file " + path + "\n"));
    }
    // After a parse failure, the map still holds exactly its two original entries and profiling
    // stays off.
    EXPECT_EQ(options.size(), 2u);
    EXPECT_FALSE(profiling);
  }

  // A socket exists but cannot be opened as a file.
  const std::string socketPath = (dir_ / "s").string();
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  // bind() creates the socket file at the path, so the path exists, but the parser rejects it with
  // invalid_argument rather than a parse error.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  OptionMap options{{"config_json", socketPath}};
  bool profiling = false;
  try {
    parseRuntimeOptions(options, profiling);
    ADD_FAILURE() << "opened a socket";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Config JSON path " + socketPath + " not valid!");
  }
  // The socket file stays behind and is removed with the scratch directory.
  close(fd);
}

// Restores the process-wide profiling reference time.
class BeginTimeGuard {
 public:
  // Saved at construction and written back at destruction, so the cases below may change the
  // process-wide time freely.
  BeginTimeGuard() : saved_(korvanrt::begin_time) {}
  ~BeginTimeGuard() { korvanrt::begin_time = saved_; }

 private:
  std::chrono::system_clock::time_point saved_;
};

// Profiling turns on when vistrel_profiling is true and no config path is given, or when the given
// file exists. An empty or missing path leaves it off. beginTime is applied only together with the
// flag.
TEST_F(RuntimeOptions, ProfilingFlagAndBeginTime) {
  BeginTimeGuard guard;
  const auto loadTime = korvanrt::begin_time;
  const auto later = loadTime + std::chrono::hours(1);
  const std::string config = writeConfig("{}");
  const struct {
    const char* what;
    OptionMap options;
    bool profiling;
    bool beginTimeSet;
  } cases[] = {
      {"no file", {{"vistrel_profiling", true}, {"beginTime", later}}, true, true},
      {"with file", {{"config_json", config}, {"vistrel_profiling", true}}, true, false},
      {"flag off", {{"vistrel_profiling", false}, {"beginTime", later}}, false, true},
      {"time without flag", {{"beginTime", later}}, false, false},
      {"empty path", {{"config_json", std::string()}, {"vistrel_profiling", true}}, false, false},
      {"missing file",
       {{"config_json", (dir_ / "absent.json").string()}, {"vistrel_profiling", true}},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The reference time is reset before each case, because an earlier case may have moved it to
    // `later`.
    korvanrt::begin_time = loadTime;
    OptionMap options = c.options;
    bool profiling = false;
    parseRuntimeOptions(options, profiling);
    EXPECT_EQ(profiling, c.profiling);
    EXPECT_EQ(korvanrt::begin_time, c.beginTimeSet ? later : loadTime);
  }
}

// A type with no readable name of its own, so the message falls back to the type's qualified name.
struct UnlistedType {};

// Every option a session reads with a type, read as the session reads them
// (configuration first, then the typed record): a value of another type is a
// KorvanRTException naming the option, the type it needs and the type given.
TEST(OptionTypes, WrongTypesNameTheOptionAndBothTypes) {
  const struct {
    OptionMap options;
    const char* key;
    const char* needed;
    const char* given;
  } cases[] = {
      {{{"config_json", 5}}, "config_json", "std::string", "int32_t"},
      {{{"vistrel_profiling", 1}}, "vistrel_profiling", "bool", "int32_t"},
      {{{"vistrel_profiling", true}, {"beginTime", std::string("now")}},
       "beginTime",
       "std::chrono::system_clock::time_point",
       "std::string"},
      {{{"io_api", std::string("files")}}, "io_api", "KorvanIOAPI*", "std::string"},
      {{{"rounding_mode", "truncate"}}, "rounding_mode", "std::string", "const char*"},
      {{{"num_of_trelmrt_threads", int64_t{2}}}, "num_of_trelmrt_threads", "int32_t", "int64_t"},
      {{{"enable_preemption", 1}}, "enable_preemption", "bool", "int32_t"},
      {{{"use_host_ptr", std::string("true")}}, "use_host_ptr", "bool", "std::string"},
      {{{"perf_mem_trade_off", 1.0}}, "perf_mem_trade_off", "std::string", "double"},
      {{{"device_timeout_ms", uint32_t{5}}}, "device_timeout_ms", "int32_t", "uint32_t"},
      {{{"max_spill_buffer_size", 4096}}, "max_spill_buffer_size", "uint64_t", "int32_t"},
      {{{"const_location", 'a'}}, "const_location", "std::string", "char"},
      {{{"fabpak_path", false}}, "fabpak_path", "std::string", "bool"},
      {{{"pl_converter_fabpak_path", "pl.fabpak"}},
       "pl_converter_fabpak_path",
       "std::string",
       "const char*"},
      {{{"num_async_threads", 2.0f}}, "num_async_threads", "int32_t", "float"},
      {{{"runner_type", "ktesim"}}, "runner_type", "std::string", "const char*"},
      {{{"priority", 1}}, "priority", "std::string", "int32_t"},
      {{{"gops", 1}}, "gops", "uint32_t", "int32_t"},
      {{{"fps", uint64_t{1}}}, "fps", "uint32_t", "uint64_t"},
      {{{"latency", -1}}, "latency", "uint32_t", "int32_t"},
      {{{"dma_bandwidth", 1.5}}, "dma_bandwidth", "uint32_t", "double"},
      {{{"frame_execution_time", std::string("2000")}},
       "frame_execution_time",
       "uint32_t",
       "std::string"},
      // No value at all, and a type without a readable name of its own.
      {{{"egops", std::any()}}, "egops", "uint32_t", "an empty std::any"},
      {{{"rounding_mode", UnlistedType{}}},
       "rounding_mode",
       "std::string",
       "(anonymous namespace)::UnlistedType"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    OptionMap options = c.options;
    try {
      bool profiling = false;
      parseRuntimeOptions(options, profiling);
      // The type error may come from the parser or from readRuntimeConfig, since the options are
      // read in this order.
      korvanrt::readRuntimeConfig(options);
      ADD_FAILURE() << "accepted";
    } catch (const korvanrt::KorvanRTException& e) {
      // Only the message's end is compared, leaving whatever prefix the exception adds unchecked.
      EXPECT_THAT(e.what(),
                  EndsWith(std::string("ERROR during KorvanHWRunner creation: option '") + c.key +
                           "' must be of type " + c.needed + ", given " + c.given));
    }
  }
}

}  // namespace
