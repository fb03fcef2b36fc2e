// The packaged kit FMUs' libraries: they export exactly the FMI 3 functions of the packaging's
// list, and the host loads them, two side by side in one process.
#include "kit_fmus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quarbel_testkit/fmi_host.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;

std::set<std::string> exports() { return name_set(EXPORTS, ','); }

class KitLibrary : public ::testing::TestWithParam<std::string> {};

// Set equality fails in both directions, so a symbol exported beyond the list breaks the test just
// as a missing one does.
TEST_P(KitLibrary, ExportsExactlyTheListedFunctions) {
  auto fmu = host::Fmu::load(kit_fmus().at(GetParam()));
  ASSERT_TRUE(fmu) << fmu.error().message;
  // Each library sits in the unpacked FMU under the FMI 3 platform directory and is named after
  // its model.
  const std::string so = (*fmu)->directory() + "/binaries/x86_64-linux/" + GetParam() + ".so";
  const auto defined = defined_symbols(so);
  ASSERT_TRUE(defined);
  EXPECT_EQ(*defined, exports());
  // Without this, an empty list and a library exporting nothing would still compare equal.
  EXPECT_TRUE(exports().count("fmi3GetVersion"));
}

TEST_P(KitLibrary, TheHostResolvesWhatIsExported) {
  auto fmu = host::Fmu::load(kit_fmus().at(GetParam()));
  ASSERT_TRUE(fmu) << fmu.error().message;
  EXPECT_EQ((*fmu)->description().fmi_version, "3.0");
  EXPECT_EQ((*fmu)->description().model_exchange, GetParam());
  // The names the host looks for but the packaging does not export, kept in the host's order
  // because the vector comparison below depends on it.
  std::vector<std::string> missing;
  for (const std::string& name : host::function_names()) {
    if (exports().count(name) == 0) missing.push_back(name);
  }
  EXPECT_EQ((*fmu)->missing(), missing);
  // Fatal on null, since the next line calls through the pointer.
  ASSERT_NE((*fmu)->functions().fmi3GetVersion, nullptr);
  EXPECT_STREQ((*fmu)->functions().fmi3GetVersion(), "3.0");
}

INSTANTIATE_TEST_SUITE_P(Kit, KitLibrary, ::testing::Values("Decay", "BouncingBall", "TwoClocks"),
                         [](const auto& info) { return info.param; });

TEST(KitLibraries, TwoFmusSideBySide) {
  auto decay = host::Fmu::load(kit_fmus().at("Decay"));
  auto ball = host::Fmu::load(kit_fmus().at("BouncingBall"));
  ASSERT_TRUE(decay && ball);
  // Different addresses show that each FMU resolved its own library's function, although both
  // export the same symbol names.
  EXPECT_NE((*decay)->functions().fmi3GetVersion, (*ball)->functions().fmi3GetVersion);
  EXPECT_STREQ((*decay)->functions().fmi3GetVersion(), "3.0");
  EXPECT_STREQ((*ball)->functions().fmi3GetVersion(), "3.0");
  EXPECT_EQ((*decay)->description().model_name, "Decay");
  EXPECT_EQ((*ball)->description().model_name, "BouncingBall");
}

}  // namespace
