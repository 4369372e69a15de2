/*
 * Turns each event into one finished line, either text ("<UTC time> <level> <event>" followed by
 * key=value fields) or one JSON object whose first keys are time, level and event, and writes it
 * to standard error. The whole line, newline included, is built before the mutex is taken. The
 * lock covers only the write and the flush, so lines from concurrent threads never interleave.
 */
#include "server_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace korvan::serve {

namespace {

// time_t holds whole seconds, so the milliseconds come from the epoch count modulo 1000. gmtime_r
// fills a caller-owned tm, which leaves it usable from several threads at once.
std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

// The return after the switch covers a value outside the three enumerators.
const char* levelName(ServerLog::Level level) {
  switch (level) {
    case ServerLog::Level::info:
      return "info";
    case ServerLog::Level::warning:
      return "warning";
    case ServerLog::Level::error:
      return "error";
  }
  return "info";
}

// A text value is quoted when it has spaces, quotes or is empty.
std::string textValue(const ServerLog::Value& value) {
  // '=', newline and tab also force quoting, because they would break the key=value split. JSON
  // string escaping gives the quotes and escapes, so an empty value prints as "".
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (!s->empty() && s->find_first_of(" \"=\n\t") == std::string::npos) return *s;
    return nlohmann::json(*s).dump();
  }
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  // nlohmann prints doubles in round-trip form; a NaN or infinity comes out as null.
  if (const auto* d = std::get_if<double>(&value)) return nlohmann::json(*d).dump();
  return std::get<bool>(value) ? "true" : "false";
}

}  // namespace

void ServerLog::write(Level level, const char* event, std::initializer_list<Field> fields) {
  std::string line;
  if (format_ == Format::json) {
    nlohmann::ordered_json doc;
    doc["time"] = utcNow();
    doc["level"] = levelName(level);
    doc["event"] = event;
    for (const auto& [key, value] : fields)
      std::visit([&, k = key](const auto& v) { doc[k] = v; }, value);
    // With the replace handler, invalid UTF-8 in a value becomes U+FFFD instead of making dump
    // throw.
    line = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    line = utcNow() + " " + levelName(level) + " " + event;
    for (const auto& [key, value] : fields) line += std::string(" ") + key + "=" + textValue(value);
  }
  line += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace korvan::serve
