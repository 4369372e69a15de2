#pragma once

// The example descriptions of examples/, written to a scratch directory once
// per test program.

#include <string>
#include <vector>

#include "model_description.hpp"
#include "support/example_packages.hpp"
#include "support/files.hpp"

namespace pack_test {

using korvanrt_test::readText;
using korvanrt_test::writtenExamples;

struct Example {
  std::string file;
  korvan::pack::ModelDescription model;
};

// Every example with its file name, sorted by file name.
inline std::vector<Example> loadExamples() {
  std::vector<Example> list;
  for (const auto& name : korvanrt_test::exampleNames())
    list.push_back({name + ".json", korvanrt_test::example(name)});
  return list;
}

}  // namespace pack_test
