#include "qbz/log.hpp"

namespace qbz::Log {

std::vector<Record>& records() {
  static std::vector<Record> all;
  return all;
}

void Internal::Warning(const std::string& text, const std::string& function) {
  records().push_back({Record::Kind::Warning, text, function});
}

void Internal::Error(const std::string& text, const std::string& function) {
  records().push_back({Record::Kind::Error, text, function});
}

}  // namespace qbz::Log
