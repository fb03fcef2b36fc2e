// The kit FMUs the packaging builds for its tests, by model name (KIT_FMUS: "Name=path,...").
#pragma once

#include <map>
#include <sstream>
#include <string>

inline std::map<std::string, std::string> kit_fmus() {
  std::map<std::string, std::string> out;
  std::stringstream list(KIT_FMUS);
  for (std::string item; std::getline(list, item, ',');) {
    const auto eq = item.find('=');
    out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}
