#pragma once

// A model session of the runtime library as the Python package holds it:
// the package (its descriptions and, for the in-memory form, its bytes, which
// the session uses where they lie), the options record and the session.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "handle_sets.hpp"
#include "korvanrt/client.hpp"
#include "package_info.hpp"

namespace korvanrt_py {

class ModelSession {
 public:
  // `source`: a package directory or .kpkg file (str or os.PathLike), or
  // the bytes of an in-memory package (any buffer; copied once into
  // page-aligned memory the session keeps).
  ModelSession(pybind11::handle source, const std::string& device, pybind11::handle options,
               const std::string& model);
  ~ModelSession();
  ModelSession(const ModelSession&) = delete;
  ModelSession& operator=(const ModelSession&) = delete;

  korvanrt::client::ImplBase& runtime() const { return *impl_; }
  const korvan::run::PackageInfo& package() const { return info_; }
  const korvan::run::PartitionInfo& partition() const { return info_.partitions.at(0); }
  HandleSets& handles() { return *handles_; }
  // Inferences the device runs at once (the buffer sets).
  int bufferSets() const { return bufferSets_; }
  // What `korvanrt-run info --json` prints.
  std::string infoJson() const;

 private:
  korvan::run::PackageInfo info_;
  korvanrt::client::Options options_;
  korvanrt::client::ImplBase* impl_ = nullptr;
  std::unique_ptr<HandleSets> handles_;
  int bufferSets_ = 1;
};

}  // namespace korvanrt_py
