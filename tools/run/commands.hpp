#pragma once

// The subcommands of korvanrt-run. Each returns the process exit code:
// 0 pass, 1 mismatch against the expected outputs, 2 usage or runtime error
// (errors are thrown and reported by main).

#include <cstdint>
#include <string>
#include <vector>

#include "chrome_trace.hpp"
#include "session_io.hpp"

namespace korvan::run {

inline constexpr int kExitPass = 0;
inline constexpr int kExitMismatch = 1;
inline constexpr int kExitError = 2;

struct InfoSettings {
  std::string package;
  std::string model;
  std::string referenceDir;
  bool json = false;
};
int infoCommand(const InfoSettings& settings);

struct RunSettings {
  CommonSettings common;
  std::string outputDir;
  std::vector<std::string> expected;
  bool noCompare = false;
  // "X" for every output or "NAME=X" for one; default per type.
  std::vector<std::string> atol, rtol;
  std::size_t showMismatches = 5;
  std::string report;    // the accuracy figures as JSON
  std::string baseline;  // an earlier --report to compare them with
  bool baselineForce = false;
};
int runCommand(const RunSettings& settings);

struct BenchCommandSettings {
  CommonSettings common;
  std::uint64_t warmup = 10;
  std::uint64_t iterations = 100;
  bool iterationsGiven = false;
  double duration = 0;
  std::vector<unsigned> threads{1};     // several: a sweep
  std::vector<std::string> io{"copy"};  // several: a sweep
  bool async = false;
  std::string report;
  std::string times;
  std::string baseline;        // an earlier report to compare with
  std::string maxRegression;   // "10%": slower median or p99 beyond it fails
  bool baselineForce = false;  // compare with a baseline measured otherwise
  // Warm-up and measured phase repeated, the latencies pooled.
  unsigned rounds = 1;
  // A model server to send the inferences to instead of an in-process
  // session (http://, https://, grpc:// or grpcs://HOST:PORT/MODEL), and
  // the certificate trusted for its TLS (empty: the system's).
  std::string url;
  std::string caCertificate;
};
int benchCommand(const BenchCommandSettings& settings);

// Shared by run and bench: reads the runtime's profiling files from the
// profile directory, writes trace.json there and prints the per-stage table.
ProfileRecords exportProfile(const ProfileScope& profile);

}  // namespace korvan::run
