/*
 * Turns log levels and categories into names and writes each accepted message as one timestamped
 * line. The time is formatted before the mutex is taken; prefix, message, newline and flush then
 * happen under it, so threads sharing a logger don't mix their lines.
 */
#include "qbx_opcua/log.hpp"

#include <cstdarg>
#include <ctime>
#include <sys/time.h>

namespace qbx_opcua {

const char* log_level_name(LogLevel level) {
  // Indexed by the enum's number, so this order must follow LogLevel.
  static const char* names[] = {"trace", "debug", "info", "warn", "error", "fatal"};
  return names[static_cast<int>(level)];
}

const char* log_category_name(LogCategory category) {
  static const char* names[] = {"network", "channel", "session", "server",
                                "client",  "userland", "security"};
  return names[static_cast<int>(category)];
}

void Logger::log(LogLevel level, LogCategory category, const char* format, ...) {
  if (!enabled(level)) return;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm utc{};
  gmtime_r(&tv.tv_sec, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  std::lock_guard lock(mutex_);
  std::fprintf(out_, "[%s.%03d (UTC+0000)] %s/%s\t", stamp, static_cast<int>(tv.tv_usec / 1000),
               log_level_name(level), log_category_name(category));
  va_list args;
  va_start(args, format);
  std::vfprintf(out_, format, args);
  va_end(args);
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace qbx_opcua
