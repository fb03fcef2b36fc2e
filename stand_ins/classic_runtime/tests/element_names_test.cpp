// printArrayElementName: the names of scalars, array elements (row-major, subscripts from 1) and
// derivatives, cut to the buffer.

#include <gtest/gtest.h>

#include <string>

#include "classic_runtime/classic_runtime.h"

namespace {

// Runs printArrayElementName over a table of cases and compares the text it leaves in the buffer.
// Each case's sizes become the dimension entries behind one record, and its element number counts
// from zero although the printed subscripts start at 1. The string is allocated eight characters
// longer than the length passed, so a write just past the end shows up.
struct NameCase {
  std::string name;
  std::vector<int> sizes;
  std::int64_t element;
  int derivative;
  int buffer;
  std::string expected;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class ElementNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ElementNames, SpellTheElement) {
  const auto& c = GetParam();
  std::vector<DIMENSION_INFO> dims;
  for (int s : c.sizes) dims.push_back(DIMENSION_INFO{0, s, -1});
  // A scalar has no sizes, so its record holds a count of zero and a null pointer.
  const qbx_dimension_record record{static_cast<std::int64_t>(dims.size()), dims.empty() ? nullptr : dims.data()};
  std::string buffer(static_cast<std::size_t>(c.buffer) + 8, '#');
  printArrayElementName(buffer.data(), c.buffer, "x", &record, c.element, c.derivative);
  // c_str() stops at the first terminator, so a cut name must still end inside the buffer: with 5
  // characters, "der(" and its terminator fill it.
  EXPECT_EQ(std::string(buffer.c_str()), c.expected);
  EXPECT_EQ(buffer[static_cast<std::size_t>(c.buffer)], '#');  // nothing written past the buffer
}

// Row-major example: element 5 of sizes {2, 3} gives 5 / 3 = 1 and 5 % 3 = 2, hence x[2,3].
INSTANTIATE_TEST_SUITE_P(
    Table, ElementNames,
    ::testing::Values(NameCase{"Scalar", {}, 0, 0, 4096, "x"}, NameCase{"ScalarDerivative", {}, 0, 1, 4096, "der(x)"},
                      NameCase{"VectorFirst", {3}, 0, 0, 4096, "x[1]"}, NameCase{"VectorLast", {3}, 2, 0, 4096, "x[3]"},
                      NameCase{"MatrixRowMajor", {2, 3}, 5, 0, 4096, "x[2,3]"},
                      NameCase{"MatrixSecondRow", {2, 3}, 3, 0, 4096, "x[2,1]"},
                      NameCase{"VectorDerivative", {4}, 1, 1, 4096, "der(x[2])"},
                      NameCase{"CutToTheBuffer", {3}, 2, 1, 5, "der("}),
    [](const auto& info) { return info.param.name; });

}  // namespace
