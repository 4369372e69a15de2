#pragma once

// Typed reads of the caller's named options (std::any values). A value of
// another type is a caller error that names the option, the type it needs
// and the type given, instead of escaping as std::bad_any_cast.

#include <any>
#include <string>
#include <typeinfo>

namespace korvanrt {

// "std::string", "int32_t", "const char*", ... for the types callers put
// into options; the demangled name for any other type; "an empty std::any"
// for no value.
std::string optionTypeName(const std::type_info& type);

// Throws KorvanRTException "ERROR during KorvanHWRunner creation: option
// 'KEY' must be of type NEEDED, given GIVEN".
[[noreturn]] void throwOptionType(const std::string& key, const std::type_info& needed,
                                  const std::any& given);

// The value of option `key` as T; throws as above when it holds another
// type.
template <typename T>
const T& optionAs(const std::any& value, const std::string& key) {
  if (const T* typed = std::any_cast<T>(&value)) return *typed;
  throwOptionType(key, typeid(T), value);
}

}  // namespace korvanrt
