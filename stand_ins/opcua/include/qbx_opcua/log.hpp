// The layer's logger: one line per message on standard output (or a stream the caller names),
// with a time stamp, a level and a category. Safe to call from several threads. No password or
// password hash is ever passed to it.
#pragma once

#include <cstdio>
#include <mutex>

namespace qbx_opcua {

enum class LogLevel { Trace = 0, Debug, Info, Warning, Error, Fatal };
enum class LogCategory { Network = 0, SecureChannel, Session, Server, Client, User, Security };

const char* log_level_name(LogLevel level);
const char* log_category_name(LogCategory category);

class Logger {
 public:
  // Writes lines of `min_level` and above to `out` (not owned; standard output by default).
  explicit Logger(LogLevel min_level = LogLevel::Info, std::FILE* out = stdout)
      : min_level_(min_level), out_(out) {}

  bool enabled(LogLevel level) const { return level >= min_level_; }
  void set_min_level(LogLevel level) { min_level_ = level; }

  // printf-style message: "[YYYY-MM-DD hh:mm:ss.mmm (UTC+0000)] level/category\tmessage".
  void log(LogLevel level, LogCategory category, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

 private:
  LogLevel min_level_;
  std::FILE* out_;
  std::mutex mutex_;
};

}  // namespace qbx_opcua
