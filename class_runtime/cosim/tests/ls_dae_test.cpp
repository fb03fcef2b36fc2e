// The DAE manifest reader over hand-written manifests placed in unpacked-FMU directories. Every
// warning is compared with its full text.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qbz/LsDae.hpp"
#include "qbz/log.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using Refs = std::vector<std::uint32_t>;
using qbz::Log::Record;

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(QBZ_MANIFEST_DIR) + "/" + name, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  EXPECT_FALSE(all.str().empty()) << name;
  return all.str();
}

// An unpacked FMU directory; `place` puts a manifest where the layered standard keeps it.
class UnpackedFmu : public testing::Test {
 protected:
  void SetUp() override { qbz::Log::records().clear(); }

  std::string place(const std::string& contents) {
    const auto dir = std::filesystem::path(tmp.path()) / "extra/org.fmi-standard.fmi-ls-dae";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "fmi-ls-manifest.xml", std::ios::binary) << contents;
    return manifest_path();
  }
  std::string manifest_path() const {
    return tmp.path() + "/extra/org.fmi-standard.fmi-ls-dae/fmi-ls-manifest.xml";
  }
  static Record warning(const std::string& text) {
    return {Record::Kind::Warning, "fmi-ls-dae: " + text, "load"};
  }

  testkit::TempDir tmp;
  qbz::LsDaeManifest m;
};

const char* const no_enable_text =
    "the manifest names no <EnableDAEParameter>, so the FMU cannot be switched into DAE mode";
const char* const no_residual_text =
    "the manifest lists no <Residual>, so there is no DAE system to solve";

TEST_F(UnpackedFmu, NoManifestIsSilentAndChangesNothing) {
  m.version = "kept";
  m.enableDaeParameter = 9;
  m.residuals = {4};
  EXPECT_FALSE(m.load(tmp.path()));
  EXPECT_FALSE(m.loaded);
  EXPECT_EQ(m.version, "kept");
  EXPECT_EQ(m.enableDaeParameter, 9u);
  EXPECT_EQ(m.residuals, Refs{4});
  EXPECT_TRUE(qbz::Log::records().empty());
  // Nor does a directory that does not exist at all.
  EXPECT_FALSE(m.load(tmp.path() + "/missing"));
  EXPECT_TRUE(qbz::Log::records().empty());
}

TEST_F(UnpackedFmu, FullManifestGivesEveryListInDocumentOrder) {
  place(read_fixture("full.xml"));
  EXPECT_TRUE(m.load(tmp.path()));
  EXPECT_TRUE(m.loaded);
  EXPECT_EQ(m.version, "1.0.0-alpha.1");
  EXPECT_EQ(m.enableDaeParameter, 1u);
  EXPECT_EQ(m.algebraicVariables, (Refs{12, 10, 11}));
  EXPECT_EQ(m.stateDerivatives, (Refs{21, 20}));
  EXPECT_EQ(m.residuals, (Refs{31, 30, 32}));
  EXPECT_EQ(m.residualDependencies, (std::vector<Refs>{{12, 20}, {10, 11}, {}}));
  EXPECT_TRUE(qbz::Log::records().empty());
}

TEST_F(UnpackedFmu, SecondLoadAppendsWithoutEmptying) {
  place(read_fixture("full.xml"));
  ASSERT_TRUE(m.load(tmp.path()));
  ASSERT_TRUE(m.load(tmp.path()));
  EXPECT_EQ(m.algebraicVariables, (Refs{12, 10, 11, 12, 10, 11}));
  EXPECT_EQ(m.stateDerivatives, (Refs{21, 20, 21, 20}));
  EXPECT_EQ(m.residuals, (Refs{31, 30, 32, 31, 30, 32}));
  EXPECT_EQ(m.residualDependencies.size(), 6u);
  EXPECT_EQ(m.residualDependencies[3], (Refs{12, 20}));
}

TEST_F(UnpackedFmu, TrailingSlashOnTheDirectoryFindsTheManifest) {
  place(read_fixture("full.xml"));
  EXPECT_TRUE(m.load(tmp.path() + "/"));
}

TEST_F(UnpackedFmu, NoResidualKeepsListsAndWarns) {
  place(read_fixture("no_residual.xml"));
  EXPECT_FALSE(m.load(tmp.path()));
  EXPECT_FALSE(m.loaded);
  EXPECT_EQ(m.enableDaeParameter, 4u);
  EXPECT_EQ(m.algebraicVariables, Refs{5});
  EXPECT_EQ(m.stateDerivatives, (Refs{6, 7}));
  EXPECT_TRUE(m.residuals.empty());
  EXPECT_EQ(qbz::Log::records(), std::vector<Record>{warning(no_residual_text)});
}

TEST_F(UnpackedFmu, UnparsableFileWarnsWithPathAndParserDescription) {
  const std::string path = place(read_fixture("broken.xml"));
  EXPECT_FALSE(m.load(tmp.path()));
  EXPECT_FALSE(m.loaded);
  EXPECT_EQ(qbz::Log::records(),
            std::vector<Record>{
                warning("could not read \"" + path + "\": Start-end tags mismatch")});
}

TEST_F(UnpackedFmu, EmptyFileWarnsThatItCouldNotBeRead) {
  const std::string path = place("");
  EXPECT_FALSE(m.load(tmp.path()));
  EXPECT_EQ(qbz::Log::records(),
            std::vector<Record>{
                warning("could not read \"" + path + "\": No document element found")});
}

TEST_F(UnpackedFmu, DirectoryInPlaceOfTheFileCannotBeRead) {
  std::filesystem::create_directories(manifest_path());
  EXPECT_FALSE(m.load(tmp.path()));
  EXPECT_EQ(qbz::Log::records(),
            std::vector<Record>{warning("could not read \"" + manifest_path() +
                                        "\": Error reading from file/stream")});
}

struct RejectedCase {
  const char* name;
  const char* fixture;
  bool no_element;  // the root-element warning, else the enabling-parameter warning
};
void PrintTo(const RejectedCase& c, std::ostream* os) { *os << c.name; }

class UnpackedFmuRejected : public UnpackedFmu, public testing::WithParamInterface<RejectedCase> {};

TEST_P(UnpackedFmuRejected, WarnsExactly) {
  const std::string path = place(read_fixture(GetParam().fixture));
  m.enableDaeParameter = 77;
  EXPECT_FALSE(m.load(tmp.path()));
  EXPECT_FALSE(m.loaded);
  EXPECT_EQ(m.enableDaeParameter, 77u);
  const Record expected = GetParam().no_element
                              ? warning("\"" + path + "\" has no <fmiDAEManifest> element")
                              : warning(no_enable_text);
  EXPECT_EQ(qbz::Log::records(), std::vector<Record>{expected});
  EXPECT_TRUE(m.residuals.empty());
}

INSTANTIATE_TEST_SUITE_P(
    All, UnpackedFmuRejected,
    testing::Values(RejectedCase{"OtherRoot", "other_root.xml", true},
                    RejectedCase{"PrefixedRoot", "prefixed.xml", true},
                    RejectedCase{"NoEnableParameter", "no_enable.xml", false},
                    RejectedCase{"EmptyManifestElement", "empty_manifest.xml", false}),
    [](const testing::TestParamInfo<RejectedCase>& i) { return std::string(i.param.name); });

TEST_F(UnpackedFmu, MissingVersionIsEmpty) {
  place("<fmiDAEManifest><EnableDAEParameter valueReference=\"2\"/>"
        "<ModelStructure><Residual valueReference=\"3\"/></ModelStructure></fmiDAEManifest>");
  m.version = "old";
  EXPECT_TRUE(m.load(tmp.path()));
  EXPECT_EQ(m.version, "");
  EXPECT_EQ(m.residualDependencies, std::vector<Refs>{{}});
}

// A manifest whose enabling parameter and one residual carry the given attributes.
std::string manifest_with(const std::string& enable_attr, const std::string& residual_attr) {
  return "<fmiDAEManifest><EnableDAEParameter " + enable_attr +
         "/><ModelStructure><Residual valueReference=\"5\" " + residual_attr +
         "/></ModelStructure></fmiDAEManifest>";
}

struct ReferenceCase {
  const char* name;
  const char* attribute;  // the whole attribute, or nothing
  std::uint32_t expected;
};
void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

class ValueReference : public UnpackedFmu, public testing::WithParamInterface<ReferenceCase> {};

TEST_P(ValueReference, ReadsAsUnsigned32) {
  place(manifest_with(GetParam().attribute, ""));
  ASSERT_TRUE(m.load(tmp.path()));
  EXPECT_EQ(m.enableDaeParameter, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, ValueReference,
    testing::Values(ReferenceCase{"Decimal", "valueReference=\"42\"", 42},
                    ReferenceCase{"Negative", "valueReference=\"-1\"", 0},
                    ReferenceCase{"HexLower", "valueReference=\"0x10\"", 16},
                    ReferenceCase{"HexUpper", "valueReference=\"0XfF\"", 255},
                    ReferenceCase{"LeadingBlanks", "valueReference=\"  7\"", 7},
                    ReferenceCase{"Largest", "valueReference=\"4294967295\"", 4294967295u},
                    ReferenceCase{"TooLarge", "valueReference=\"4294967296\"", 4294967295u},
                    ReferenceCase{"FarTooLarge", "valueReference=\"123456789012345678901\"",
                                  4294967295u},
                    ReferenceCase{"Absent", "", 0}),
    [](const testing::TestParamInfo<ReferenceCase>& i) { return std::string(i.param.name); });

struct DependencyCase {
  const char* name;
  const char* attribute;
  Refs expected;
};
void PrintTo(const DependencyCase& c, std::ostream* os) { *os << c.name; }

class Dependencies : public UnpackedFmu, public testing::WithParamInterface<DependencyCase> {};

TEST_P(Dependencies, ReadUntilTheFirstItemThatIsNoReference) {
  place(manifest_with("valueReference=\"1\"", GetParam().attribute));
  ASSERT_TRUE(m.load(tmp.path()));
  ASSERT_EQ(m.residualDependencies.size(), 1u);
  EXPECT_EQ(m.residualDependencies[0], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, Dependencies,
    testing::Values(
        DependencyCase{"StopsAtNonNumber", "dependencies=\"3 5 x 7\"", {3, 5}},
        DependencyCase{"Empty", "dependencies=\"\"", {}},
        DependencyCase{"Absent", "", {}},
        DependencyCase{"OnlyBlanks", "dependencies=\"   \"", {}},
        DependencyCase{"TabsAndNewlines", "dependencies=\"1&#9;2&#10;3\"", {1, 2, 3}},
        DependencyCase{"Largest", "dependencies=\"4294967295 1\"", {4294967295u, 1}},
        // A 64-bit number above 32 bits would alias reference 0: it ends the list.
        DependencyCase{"Above32BitsEndsTheList", "dependencies=\"2 4294967296 3\"", {2}},
        // A stream reads "-1" as 2^64 - 1, which is no 32-bit reference either.
        DependencyCase{"MinusOneEndsTheList", "dependencies=\"8 -1 3\"", {8}},
        DependencyCase{"OverflowingEndsTheList", "dependencies=\"1 99999999999999999999 3\"", {1}},
        DependencyCase{"NumberGluedToText", "dependencies=\"4 6x 9\"", {4, 6}}),
    [](const testing::TestParamInfo<DependencyCase>& i) { return std::string(i.param.name); });

}  // namespace
