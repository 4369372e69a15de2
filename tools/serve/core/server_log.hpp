#pragma once

// The server's log: one line per event on standard error, as text
// ("<time> <level> <event> key=value ...") or as one JSON object a line.

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace korvan::serve {

class ServerLog {
 public:
  enum class Format { text, json };
  enum class Level { info, warning, error };
  using Value = std::variant<std::string, std::int64_t, double, bool>;
  using Field = std::pair<const char*, Value>;

  explicit ServerLog(Format format) : format_(format) {}
  void write(Level level, const char* event, std::initializer_list<Field> fields);
  void info(const char* event, std::initializer_list<Field> fields = {}) {
    write(Level::info, event, fields);
  }
  void error(const char* event, std::initializer_list<Field> fields = {}) {
    write(Level::error, event, fields);
  }

 private:
  Format format_;
  std::mutex mutex_;
};

}  // namespace korvan::serve
