// The text-copy helpers and the system geometry value type.

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "qbz/QBZString.hpp"
#include "qbz/SystemGeometry.hpp"

namespace {

struct CopyCase {
  const char* name;
  std::string input;
  const char* expected;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class StringCopy : public testing::TestWithParam<CopyCase> {};

// Storage of the array copy is released with delete[], that of the C copy with free:
// AddressSanitizer reports a mismatch between allocation and release.
TEST_P(StringCopy, StringOverloadsStopAtFirstNul) {
  char* a = qbz::allocateAndCopyString(GetParam().input);
  EXPECT_STREQ(a, GetParam().expected);
  delete[] a;
  char* m = qbz::mallocAndCopyString(GetParam().input);
  EXPECT_STREQ(m, GetParam().expected);
  std::free(m);
}

TEST_P(StringCopy, TextOverloadsCopyToTheNul) {
  char* a = qbz::allocateAndCopyString(GetParam().input.c_str());
  EXPECT_STREQ(a, GetParam().expected);
  EXPECT_NE(a, GetParam().input.c_str());
  delete[] a;
  char* m = qbz::mallocAndCopyString(GetParam().input.c_str());
  EXPECT_STREQ(m, GetParam().expected);
  std::free(m);
}

INSTANTIATE_TEST_SUITE_P(
    All, StringCopy,
    testing::Values(CopyCase{"Plain", "model.fmu", "model.fmu"}, CopyCase{"Empty", "", ""},
                    CopyCase{"EmbeddedNul", std::string("ab\0cd", 5), "ab"},
                    CopyCase{"LeadingNul", std::string("\0xyz", 4), ""},
                    CopyCase{"Utf8", "Gr\xc3\xb6\xc3\x9f" "e", "Gr\xc3\xb6\xc3\x9f" "e"}),
    [](const testing::TestParamInfo<CopyCase>& i) { return std::string(i.param.name); });

TEST(StringCopy, NullGivesAnEmptyTextNeverNull) {
  char* a = qbz::allocateAndCopyString(static_cast<const char*>(nullptr));
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "");
  delete[] a;
  char* m = qbz::mallocAndCopyString(static_cast<const char*>(nullptr));
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m, "");
  std::free(m);
}

TEST(StringCopy, LongTextIsCopiedWhole) {
  const std::string long_text(100000, 'q');
  char* a = qbz::allocateAndCopyString(long_text);
  EXPECT_EQ(std::strlen(a), long_text.size());
  delete[] a;
  char* m = qbz::mallocAndCopyString(long_text);
  EXPECT_EQ(std::strlen(m), long_text.size());
  std::free(m);
}

TEST(SystemGeometry, DefaultsToZeros) {
  const qbz::ssd::SystemGeometry g;
  EXPECT_EQ(g.x1, 0.0);
  EXPECT_EQ(g.y1, 0.0);
  EXPECT_EQ(g.x2, 0.0);
  EXPECT_EQ(g.y2, 0.0);
}

TEST(SystemGeometry, CopyAndAssignmentCopyAllFour) {
  qbz::ssd::SystemGeometry g;
  g.x1 = 1.5;
  g.y1 = -2.5;
  g.x2 = 3.25;
  g.y2 = 4.0;
  const qbz::ssd::SystemGeometry copy(g);
  EXPECT_EQ(copy.x1, 1.5);
  EXPECT_EQ(copy.y1, -2.5);
  EXPECT_EQ(copy.x2, 3.25);
  EXPECT_EQ(copy.y2, 4.0);
  qbz::ssd::SystemGeometry assigned;
  assigned = g;
  EXPECT_EQ(assigned.x1, 1.5);
  EXPECT_EQ(assigned.y2, 4.0);
  auto& self = assigned;
  assigned = self;
  EXPECT_EQ(assigned.x1, 1.5);
  EXPECT_EQ(assigned.y1, -2.5);
  EXPECT_EQ(assigned.x2, 3.25);
  EXPECT_EQ(assigned.y2, 4.0);
}

}  // namespace
