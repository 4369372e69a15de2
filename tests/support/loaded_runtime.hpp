/*
 * Opens the runtime shared library once per process with dlopen and resolves its exported create,
 * destroy, execute and parameter-loader entry points by name into one static Runtime. openSession
 * passes the options' address and byte size to the create entry point and wraps the result in a
 * unique_ptr whose deleter returns it to the destroy entry point.
 */
#pragma once

// Sessions opened the way a framework opens them: libkorvanrt.so through the
// dynamic loader and its exported entry points, looked up by name.

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "korvanrt/client.hpp"

namespace korvanrt_test {

struct Runtime {
  using ImplBase = korvanrt::client::ImplBase;
  using CreateFn = ImplBase* (*)(const void*, size_t);
  using DestroyFn = void (*)(ImplBase*);
  using ExecuteFn = void (*)(uint64_t, uint32_t, const void*, size_t, void*, size_t);
  using ExecuteNewFn = void (*)(uint64_t, uint32_t, const uint8_t*);
  using ParamLoaderFn = void* (*)(uint64_t, const char*, const char*, const char*);

  // Handle from dlopen; each function pointer below is looked up in it and stays null if that name
  // is not exported.
  void* handle = nullptr;
  CreateFn create = nullptr;
  DestroyFn destroy = nullptr;
  ExecuteFn executeRunner = nullptr;
  ExecuteNewFn executeRunnerNew = nullptr;
  ParamLoaderFn paramLoader = nullptr;

  static const Runtime& get() {
    // Built on the first call and shared after that; if loading throws, the static stays
    // uninitialised and the next call tries again.
    static const Runtime runtime = [] {
      Runtime r;
      r.handle = ::dlopen("libkorvanrt.so", RTLD_NOW);
      if (r.handle == nullptr) throw std::runtime_error(::dlerror());
      r.create = reinterpret_cast<CreateFn>(::dlsym(r.handle, "korvan_client_Model_createImpl"));
      r.destroy = reinterpret_cast<DestroyFn>(::dlsym(r.handle, "korvan_client_Model_destroyImpl"));
      r.executeRunner = reinterpret_cast<ExecuteFn>(::dlsym(r.handle, "korvan_rt_executeRunner"));
      r.executeRunnerNew =
          reinterpret_cast<ExecuteNewFn>(::dlsym(r.handle, "korvan_rt_executeRunnerNew"));
      r.paramLoader = reinterpret_cast<ParamLoaderFn>(::dlsym(r.handle, "korvan_rt_paramLoader"));
      return r;
    }();
    return runtime;
  }
};

struct SessionDeleter {
  void operator()(korvanrt::client::ImplBase* s) const { Runtime::get().destroy(s); }
};
using Session = std::unique_ptr<korvanrt::client::ImplBase, SessionDeleter>;

inline Session openSession(const korvanrt::client::Options& options) {
  return Session(Runtime::get().create(&options, sizeof(options)));
}

}  // namespace korvanrt_test
