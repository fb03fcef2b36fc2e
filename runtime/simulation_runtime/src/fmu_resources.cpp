// The FMU's resource locations (see fmu_resources.h). Kept in an object of their own, so that a
// classic program, which links the classic functions of these names, never pulls it in.
#include "quarbel_simulation_runtime/fmu_resources.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_init.h"
#include "quarbel_simulation_runtime/support.hpp"

namespace {

// The path that a location names, or false when it names none.
bool location_path(std::string_view text, std::string& path) {
  constexpr std::string_view authority = "file://";
  constexpr std::string_view scheme = "file:";
  if (text.starts_with(authority)) {
    const std::string_view rest = text.substr(authority.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    path = rest.substr(slash);
  } else if (text.starts_with(scheme)) {
    path = text.substr(scheme.size());
  } else if (text.find("://") != std::string_view::npos) {
    return false;
  } else {
    path = text;
  }
  if (path.size() > 2 && path[0] == '/' && path[2] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[1])) != 0 &&
      static_cast<unsigned char>(path[1]) < 0x80) {
    path.erase(0, 1);
  }
  return true;
}

char* parse(const char* location) {
  if (location == nullptr) return nullptr;
  std::string path;
  if (!location_path(quarbel_simulation_runtime::support::utf8_lossy(location), path)) {
    return nullptr;
  }
  char* copy = static_cast<char*>(std::malloc(path.size() + 1));
  if (copy == nullptr) kvt_do_out_of_memory();
  std::memcpy(copy, path.c_str(), path.size() + 1);
  Quarbel_decode_uri_inplace(copy);
  return copy;
}

}  // namespace

extern "C" {

char* Quarbel_parseFmuResourcePath(const char* location) {
  try {
    return parse(location);
  } catch (...) {
    kvt_do_out_of_memory();
  }
}

const char* Quarbel_fmuLoadResource(THREAD_DATA* td, const char* uri) {
  const char* resources = nullptr;
  if (td != nullptr && td->simData != nullptr && td->simData->model != nullptr) {
    resources = td->simData->model->resourceLocation;
  }
  return Quarbel_uriToFilename_impl(td, uri, resources);
}

}  // extern "C"
