/*
 * Finds the runtime library file loaded into this process and wraps one runtime session.
 * `runtimeLibraryPath` asks the dynamic loader which file holds the session-create entry point.
 * `Session` fills its own options record, hands it to that entry point and destroys the session in
 * its destructor.
 */
#include "runtime_library.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace korvan::run {

std::string runtimeLibraryPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&korvan_client_Model_createImpl), &info) != 0 &&
      info.dli_fname != nullptr)
    return info.dli_fname;
  // This name is used when the loader cannot say which file holds the symbol.
  return "libkorvanrt.so";
}

std::string interfaceVersion() {
  // A default-constructed record carries the interface version compiled into this tool.
  const korvanrt::client::Options options;
  return std::to_string(options.apiVersionMajor) + "." + std::to_string(options.apiVersionMinor);
}

Session::Session(const std::string& modelPath, const std::string& modelName,
                 const std::string& device, std::map<std::string, std::any> options) {
  options_.modelPath = modelPath;
  options_.deviceName = device;
  options_.modelName = modelName;
  options_.options = std::move(options);
  impl_ = korvan_client_Model_createImpl(&options_, sizeof(options_));
  // Throwing here means the destructor never runs, so `destroyImpl` is never called with a null
  // session from this class.
  if (impl_ == nullptr) throw std::runtime_error("the runtime returned no session");
}

Session::~Session() {
  korvan_client_Model_destroyImpl(impl_);
}

std::string Session::apiVersion() const {
  return std::to_string(options_.apiVersionMajor) + "." + std::to_string(options_.apiVersionMinor);
}

}  // namespace korvan::run
