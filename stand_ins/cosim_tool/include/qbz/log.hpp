// The co-simulation tool's internal log. The stand-in records every report (text and the name of
// the reporting function) so that tests can read the reports back.
#pragma once

#include <string>
#include <vector>

namespace qbz::Log {

struct Record {
  enum class Kind { Warning, Error };
  Kind kind;
  std::string text;
  std::string function;
  bool operator==(const Record&) const = default;
};

namespace Internal {
void Warning(const std::string& text, const std::string& function);
void Error(const std::string& text, const std::string& function);
}  // namespace Internal

// Every report since the last clear, oldest first.
std::vector<Record>& records();

}  // namespace qbz::Log
