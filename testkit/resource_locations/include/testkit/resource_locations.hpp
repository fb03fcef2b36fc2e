// FMU resource locations for the tests of both readers of them, the classic build's and the
// runtime's: the cases on which the two agree, the check of a local path, and the resolution of
// resource URIs against a model's resources directory. Include it after the header that
// declares the library's parser and loader.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace testkit {

struct ResourceLocation {
  const char* name;
  const char* location;
  const char* path;  // null: no local path
};

inline void PrintTo(const ResourceLocation& l, std::ostream* os) {
  *os << l.name;
}

// The locations both readers give the same local path (or none).
inline std::vector<ResourceLocation> shared_resource_locations() {
  return {{"no_location", nullptr, nullptr},
          {"one_slash", "file:/tmp/x", "/tmp/x"},
          {"relative_after_the_scheme", "file:tmp/x", "tmp/x"},
          {"only_the_scheme", "file:", ""},
          {"other_scheme", "http://host/x", nullptr},
          {"incomplete_escape_kept", "file:///a%2", "/a%2"}};
}

// The shared locations followed by a library's own.
inline std::vector<ResourceLocation> resource_locations(std::vector<ResourceLocation> own) {
  std::vector<ResourceLocation> all = shared_resource_locations();
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

inline std::string resource_location_name(const testing::TestParamInfo<ResourceLocation>& info) {
  return info.param.name;
}

// parse(location) gives the case's local path, a malloc'ed string, or null.
template <class Parse>
void expect_local_path(Parse parse, const ResourceLocation& c) {
  char* path = parse(c.location);
  if (c.path == nullptr) {
    EXPECT_EQ(path, nullptr);
  } else {
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, c.path);
  }
  std::free(path);
}

// Resource URIs of a model whose resources directory is /fmu/resources: modelica:// URIs below
// it, file: URIs as their local path, escapes decoded in both.
template <class Model, class Sim, class Thread, class Load, class Release>
void expect_resolved_against_the_models_resources(Load load, Release release) {
  Model md{};
  char resources[] = "/fmu/resources";
  md.resourceLocation = resources;
  Sim sim{};
  sim.model = &md;
  Thread td{};
  td.simData = &sim;
  const struct {
    const char* uri;
    const char* file;
  } cases[] = {{"modelica://Lib/data%20set.txt", "/fmu/resources/Lib/data set.txt"},
               {"modelica://P/f.txt", "/fmu/resources/P/f.txt"},
               {"file:///abs/x%41", "/abs/xA"}};
  for (const auto& c : cases) {
    const char* file = load(&td, c.uri);
    EXPECT_STREQ(file, c.file) << c.uri;
    release(const_cast<char*>(file));
  }
}

}  // namespace testkit
