#pragma once

// Sessions made the way a framework makes them: libkorvanrt.so through the
// dynamic loader and its exported entry points.

#include <dlfcn.h>

#include <cstddef>
#include <memory>

#include "korvanrt/client.hpp"

namespace bench_support {

struct Runtime {
  korvanrt::client::ImplBase* (*create)(const void*, size_t) = nullptr;
  void (*destroy)(korvanrt::client::ImplBase*) = nullptr;
  Runtime() {
    void* lib = ::dlopen("libkorvanrt.so", RTLD_NOW);
    create = reinterpret_cast<decltype(create)>(::dlsym(lib, "korvan_client_Model_createImpl"));
    destroy = reinterpret_cast<decltype(destroy)>(::dlsym(lib, "korvan_client_Model_destroyImpl"));
  }
};

inline const Runtime& runtime() {
  static const Runtime r;
  return r;
}

struct SessionDeleter {
  void operator()(korvanrt::client::ImplBase* s) const { runtime().destroy(s); }
};
using Session = std::unique_ptr<korvanrt::client::ImplBase, SessionDeleter>;

inline Session openSession(const korvanrt::client::Options& options) {
  return Session(runtime().create(&options, sizeof(options)));
}

}  // namespace bench_support
