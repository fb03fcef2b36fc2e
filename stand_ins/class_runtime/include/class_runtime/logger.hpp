// The class-based runtime's logger: one process-wide instance, switched on and off as a whole,
// with a level per category. The stand-in records every message it is handed, so that tests
// can read the messages back.
#pragma once

#include <string>
#include <vector>

enum LogCategory { LC_INIT = 0, LC_NLS = 1, LC_LS = 2, LC_SOLVER = 3, LC_OUTPUT = 4, LC_EVENTS = 5,
                   LC_INITIAL = 6, LC_MODEL = 7, LC_OTHER = 8 };
enum LogLevel { LL_ERROR = 0, LL_WARNING = 1, LL_INFO = 2, LL_DEBUG = 3 };

struct LogSettings {
  static constexpr int category_count = 9;
  // The highest level written for each category; below LL_ERROR nothing is written.
  int modes[category_count] = {};
};

class Logger {
 public:
  // One message as the writing operation received it.
  struct Record {
    std::string text;
    LogCategory category;
    LogLevel level;
    int ready;
  };

  virtual ~Logger() = default;

  // Writes a message when the logger exists, is enabled and its level for the category is at
  // least the given level.
  static inline void write(std::string msg, LogCategory cat, LogLevel lvl) {
    if (_instance && _instance->_isEnabled && _instance->_settings.modes[cat] >= lvl)
      _instance->writeInternal(msg, cat, lvl, 0);
  }

  // The process-wide instance; none until one is installed.
  static Logger* _instance;

  bool _isEnabled = false;
  LogSettings _settings;
  std::vector<Record> records;

 protected:
  virtual void writeInternal(std::string msg, LogCategory cat, LogLevel lvl, int ready) {
    records.push_back({std::move(msg), cat, lvl, ready});
  }
};
