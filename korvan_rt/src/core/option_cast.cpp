/*
 * Turns the type held by an option into a readable name for the error raised when an option has
 * the wrong type. A fixed table covers the types callers usually store. Any other type falls back
 * to the C++ ABI demangler, and throwOptionType builds its message from both names.
 */
#include "core/option_cast.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "korvanrt/io_api.hpp"

namespace korvanrt {

namespace {

// The table is a function-local static, so it is built once on first use and shared by every later
// lookup.
const std::unordered_map<std::type_index, const char*>& readableNames() {
  static const std::unordered_map<std::type_index, const char*> names = {
      {typeid(std::string), "std::string"},
      {typeid(std::string_view), "std::string_view"},
      {typeid(const char*), "const char*"},
      {typeid(char*), "char*"},
      {typeid(char), "char"},
      {typeid(bool), "bool"},
      {typeid(int8_t), "int8_t"},
      {typeid(uint8_t), "uint8_t"},
      {typeid(int16_t), "int16_t"},
      {typeid(uint16_t), "uint16_t"},
      {typeid(int32_t), "int32_t"},
      {typeid(uint32_t), "uint32_t"},
      {typeid(int64_t), "int64_t"},
      {typeid(uint64_t), "uint64_t"},
      {typeid(long long), "long long"},
      {typeid(unsigned long long), "unsigned long long"},
      {typeid(float), "float"},
      {typeid(double), "double"},
      {typeid(std::nullptr_t), "std::nullptr_t"},
      {typeid(const uint8_t*), "const uint8_t*"},
      {typeid(uint8_t*), "uint8_t*"},
      {typeid(KorvanIOAPI*), "KorvanIOAPI*"},
      {typeid(std::chrono::system_clock::time_point), "std::chrono::system_clock::time_point"},
      {typeid(std::vector<std::string>), "std::vector<std::string>"},
      {typeid(std::vector<int32_t>), "std::vector<int32_t>"},
      {typeid(std::vector<double>), "std::vector<double>"},
  };
  return names;
}

// __cxa_demangle returns memory from malloc, so the unique_ptr frees it with std::free. When
// demangling fails (nonzero status or a null result), the mangled name is returned unchanged.
std::string demangled(const char* mangled) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

std::string optionTypeName(const std::type_info& type) {
  // An empty std::any reports typeid(void) as its type, so this case covers an option stored
  // without a value.
  if (type == typeid(void)) return "an empty std::any";
  if (const auto found = readableNames().find(type); found != readableNames().end())
    return found->second;
  return demangled(type.name());
}

// For example, key "beginTime" needing a time_point but holding an int32_t yields "... option
// 'beginTime' must be of type std::chrono::system_clock::time_point, given int32_t".
void throwOptionType(const std::string& key, const std::type_info& needed, const std::any& given) {
  KORVAN_THROW("ERROR during KorvanHWRunner creation: option '" + key + "' must be of type " +
               optionTypeName(needed) + ", given " + optionTypeName(given.type()));
}

}  // namespace korvanrt
