// The FMU's resource files and locations: local paths of resource locations, resource URIs of
// an instance's thread record, the resources directory beside the runtime's library, and the
// solver named by the flags file.

#include "quarbel_simulation_runtime/fmu_resources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "classic_runtime_support/qbx_rc.h"
#include "quarbel_simulation_runtime/fmi_native.hpp"
#include "testkit/resource_locations.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace native = quarbel_simulation_runtime::fmi_native;

using testkit::ResourceLocation;

class ParseFmuResourcePath : public testing::TestWithParam<ResourceLocation> {};

TEST_P(ParseFmuResourcePath, GivesTheLocalPath) {
  testkit::expect_local_path(Quarbel_parseFmuResourcePath, GetParam());
}

// The runtime's reading drops a host, takes plain paths and reads drive letters.
INSTANTIATE_TEST_SUITE_P(Locations, ParseFmuResourcePath,
                         testing::ValuesIn(testkit::resource_locations({
                             {"empty_authority_escaped_blank", "file:///tmp/a%20b", "/tmp/a b"},
                             {"host_with_path_drops_the_host", "file://host/tmp/x", "/tmp/x"},
                             {"host_without_path", "file://host", nullptr},
                             {"two_slashes_only", "file://", nullptr},
                             {"other_scheme_inside", "a/b://c", nullptr},
                             {"plain_absolute_path", "/tmp/x", "/tmp/x"},
                             {"plain_relative_path", "tmp/x%41", "tmp/xA"},
                             {"empty", "", ""},
                             {"drive_letter_with_slash", "/C:/x", "C:/x"},
                             {"drive_letter_in_a_file_location", "file:///c:/fmu/resources",
                              "c:/fmu/resources"},
                             {"digit_is_no_drive_letter", "/1:/x", "/1:/x"},
                             {"drive_letter_alone", "/C:", "C:"},
                             {"two_characters", "/C", "/C"},
                         })),
                         testkit::resource_location_name);

TEST(FmuLoadResource, ResolvesAgainstTheInstancesResourcesDirectory) {
  testkit::expect_resolved_against_the_models_resources<MODEL_DATA, SIM_DATA, THREAD_DATA>(
      Quarbel_fmuLoadResource, qbx_rc_release);
}

struct LibraryPath {
  const char* name;
  const char* library;
  const char* resources;  // null: none
};

void PrintTo(const LibraryPath& l, std::ostream* os) { *os << l.name; }

class ResourcesOfLibrary : public testing::TestWithParam<LibraryPath> {};

// Three components are taken off the end and "resources" is put in their place:
// "/tmp/fmu/binaries/x86_64-linux/Model.so" leaves "/tmp/fmu" and gives "/tmp/fmu/resources". A
// path with fewer than three components has no such directory and gives no value.
TEST_P(ResourcesOfLibrary, LiesThreeLevelsUp) {
  const std::optional<std::string> dir = native::resources_of_library(GetParam().library);
  if (GetParam().resources == nullptr) {
    // The streamed text is evaluated only when the expectation fails, which is when dir holds a
    // value, so the dereference is valid.
    EXPECT_FALSE(dir.has_value()) << *dir;
  } else {
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, GetParam().resources);
  }
}

// Repeated separators, "." components and a trailing separator do not count as levels. When
// exactly three components exist, the result keeps the kind of path: "/resources" for an absolute
// one and "resources" for a relative one.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResourcesOfLibrary,
    testing::Values(
        LibraryPath{"fmu_layout", "/tmp/fmu/binaries/x86_64-linux/Model.so",
                    "/tmp/fmu/resources"},
        LibraryPath{"root_is_the_third_level", "/binaries/x86_64-linux/Model.so", "/resources"},
        LibraryPath{"two_levels_only", "/x86_64-linux/Model.so", nullptr},
        LibraryPath{"one_level_only", "/Model.so", nullptr},
        LibraryPath{"root_only", "/", nullptr},
        LibraryPath{"empty", "", nullptr},
        LibraryPath{"relative_three_levels", "fmu/binaries/x86_64-linux/Model.so",
                    "fmu/resources"},
        LibraryPath{"relative_exactly_three", "binaries/x86_64-linux/Model.so", "resources"},
        LibraryPath{"relative_two", "x86_64-linux/Model.so", nullptr},
        LibraryPath{"repeated_separators", "/tmp//fmu/binaries//x86_64-linux/Model.so",
                    "/tmp/fmu/resources"},
        LibraryPath{"dot_components", "/tmp/./fmu/binaries/./x86_64-linux/Model.so",
                    "/tmp/fmu/resources"},
        LibraryPath{"trailing_separator", "/tmp/fmu/binaries/x86_64-linux/Model.so/",
                    "/tmp/fmu/resources"}),
    [](const testing::TestParamInfo<LibraryPath>& info) { return std::string(info.param.name); });

TEST(LibraryPath, NamesTheObjectHoldingTheRuntime) {
  // The runtime is linked into this test program, so the loader names the program itself.
  const std::optional<std::string> path = native::library_path();
  ASSERT_TRUE(path.has_value());
  // Asks whether both paths lead to the same file and does not compare their text, since the
  // loader may give the program's path in another form than the link under /proc.
  EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe")) << *path;
}

struct Flags {
  const char* name;
  const char* text;
  const char* solver;
};

void PrintTo(const Flags& f, std::ostream* os) { *os << f.name; }

class SolverName : public testing::TestWithParam<Flags> {};

// The name is found by a plain scan and not by reading JSON: the first "s" in quotes, then the
// next colon, then the text between the next two quotes. If one of these steps finds nothing, the
// result is "cvode".
TEST_P(SolverName, ScansTheText) { EXPECT_EQ(native::solver_name(GetParam().text), GetParam().solver); }

// Some rows show where the scan differs from a JSON reader. In "key_inside_another_value" the
// first quoted s is the value of x; the next colon follows "y", so the result is "z". In
// "unquoted_value" the 1 is passed over and the next quoted text is the key "t". A backslash does
// not protect a quote, so the name in "escapes_not_read" ends after it.
INSTANTIATE_TEST_SUITE_P(
    Texts, SolverName,
    testing::Values(
        Flags{"ida", R"({"s": "ida"})", "ida"},
        Flags{"empty_name", R"({"s":""})", ""},
        Flags{"gbode_is_read_as_named", R"({"s": "gbode"})", "gbode"},
        Flags{"no_key", R"({"solver": "ida"})", "cvode"},
        Flags{"unquoted_key", R"({s: "ida"})", "cvode"},
        Flags{"empty_text", "", "cvode"},
        Flags{"no_colon", R"({"s" "ida"})", "cvode"},
        Flags{"no_opening_quote", R"({"s": ida})", "cvode"},
        Flags{"no_closing_quote", R"({"s": "ida)", "cvode"},
        Flags{"first_key_wins", R"({"s": "ida", "s": "dassl"})", "ida"},
        Flags{"key_inside_another_value", R"({"x": "s", "y": "z", "s": "ida"})", "z"},
        Flags{"next_colon_after_the_key", R"({"s" , "t": "euler"})", "euler"},
        Flags{"unquoted_value", R"({"s": 1, "t": "dassl"})", "t"},
        Flags{"escapes_not_read", R"({"s": "a\"b"})", "a\\"},
        Flags{"line_breaks_between", "{\"s\"\n:\n\"euler\"\n}", "euler"}),
    [](const testing::TestParamInfo<Flags>& info) { return std::string(info.param.name); });

TEST(SolverNameFromFile, ReadsTheFileOrFallsBack) {
  testkit::TempDir dir;
  const std::string path = dir.path() + "/M_flags.json";
  EXPECT_EQ(native::solver_name_from_file(path), "cvode");  // no file
  // The stream is a temporary that is closed at the end of this statement, so the text is in the
  // file before the next line reads it.
  std::ofstream(path) << R"({"s": "dassl"})";
  EXPECT_EQ(native::solver_name_from_file(path), "dassl");
  // On Linux a directory can be opened for reading although reading from it fails, so this covers
  // a failed read as well as the missing file above.
  EXPECT_EQ(native::solver_name_from_file(dir.path()), "cvode");  // a directory
}

struct FileName {
  const char* name;
  const char* resources;
  const char* prefix;
  const char* file;
};

void PrintTo(const FileName& f, std::ostream* os) { *os << f.name; }

class ResourceFile : public testing::TestWithParam<FileName> {};

// The result is the directory, a slash, the prefix and the suffix. A null directory or prefix
// counts as empty text, but the slash stays: without a directory, "M" gives "/M_paramdeps.bin",
// and with both null the result is "/_paramdeps.bin".
TEST_P(ResourceFile, JoinsDirectoryAndPrefix) {
  EXPECT_EQ(native::resource_file(GetParam().resources, GetParam().prefix, "_paramdeps.bin"),
            GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ResourceFile,
    testing::Values(FileName{"both", "/r", "M", "/r/M_paramdeps.bin"},
                    FileName{"no_directory", nullptr, "M", "/M_paramdeps.bin"},
                    FileName{"no_prefix", "/r", nullptr, "/r/_paramdeps.bin"},
                    FileName{"neither", nullptr, nullptr, "/_paramdeps.bin"}),
    [](const testing::TestParamInfo<FileName>& info) { return std::string(info.param.name); });

}  // namespace
