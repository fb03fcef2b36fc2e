// The kit FMUs the packaging builds for its tests, by model name (KIT_FMUS, or another list of
// the same form: "Name=path,...").
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

inline std::map<std::string, std::string> kit_fmus(const char* text = KIT_FMUS) {
  std::map<std::string, std::string> out;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    const auto eq = item.find('=');
    out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

// The dynamic symbols a shared object defines (nm -D --defined-only); none when nm fails.
inline std::optional<std::set<std::string>> defined_symbols(const std::string& so) {
  FILE* p = popen(("nm -D --defined-only '" + so + "'").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::set<std::string> defined;
  char line[1024];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::stringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (!name.empty()) defined.insert(name);
  }
  if (pclose(p) != 0) return std::nullopt;
  return defined;
}

// The names of a list (EXPORTS) separated by `separator`.
inline std::set<std::string> name_set(const std::string& text, char separator) {
  std::set<std::string> out;
  std::stringstream list(text);
  for (std::string name; std::getline(list, name, separator);) out.insert(name);
  return out;
}
