// The FMU resource locations of the classic build: local paths of "file:" locations, and URIs
// resolved against the resources directory of the thread's model.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_rc.h"
#include "classic_runtime_support/qbx_simulation_util.h"
#include "testkit/resource_locations.hpp"

namespace {

using testkit::ResourceLocation;

class ParseFmuResourcePath : public testing::TestWithParam<ResourceLocation> {};

TEST_P(ParseFmuResourcePath, GivesTheLocalPath) {
  testkit::expect_local_path(Quarbel_parseFmuResourcePath, GetParam());
}

// The classic reading keeps a host as the first segment and reads only "file:" locations.
INSTANTIATE_TEST_SUITE_P(Locations, ParseFmuResourcePath,
                         testing::ValuesIn(testkit::resource_locations({
                             {"three_slashes", "file:///tmp/x", "/tmp/x"},
                             {"host_kept_as_a_segment", "file://host/tmp/x", "/host/tmp/x"},
                             {"many_slashes", "file://///a/b", "/a/b"},
                             {"two_slashes_only", "file://", "/"},
                             {"escaped_blank_with_host", "file://host/a%20b", "/host/a b"},
                             {"escaped_slashes_after_the_prefix", "file:%2F%2Fx", "//x"},
                             {"escapes_of_both_cases", "file:///r%c3%A9s/%41", "/r\xc3\xa9s/A"},
                             {"resources_directory", "file:///fmu/resources/", "/fmu/resources/"},
                             {"upper_case_scheme", "FILE:///x", nullptr},
                             {"plain_path", "/tmp/x", nullptr},
                             {"empty", "", nullptr},
                         })),
                         testkit::resource_location_name);

TEST(FmuLoadResource, ResolvesAgainstTheModelsResourcesDirectory) {
  testkit::expect_resolved_against_the_models_resources<MODEL_DATA, SIM_DATA, THREAD_DATA>(
      Quarbel_fmuLoadResource, qbx_rc_release);
}

TEST(FmuLoadResource, WithoutAModelTheInstallationRootServes) {
  setenv("QUARBELHOME", "/opt/qb", 1);
  THREAD_DATA td{};
  SIM_DATA sim{};
  const char* file = Quarbel_fmuLoadResource(&td, "modelica://Lib/x.txt");
  EXPECT_STREQ(file, "/opt/qb/lib/quarbel/Lib/x.txt");
  qbx_rc_release(const_cast<char*>(file));
  td.simData = &sim;  // thread data whose instance has no model record
  file = Quarbel_fmuLoadResource(&td, "modelica://Lib/y.txt");
  EXPECT_STREQ(file, "/opt/qb/lib/quarbel/Lib/y.txt");
  qbx_rc_release(const_cast<char*>(file));
  unsetenv("QUARBELHOME");
}

}  // namespace
