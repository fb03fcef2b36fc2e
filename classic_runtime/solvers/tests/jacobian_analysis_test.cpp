// The row and column sums of a nonlinear system's Jacobian (sparse and dense matrices, exact
// report blocks, the order of the lists) and the refusing singular-value entry.
#include <gtest/gtest.h>

#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "classic_equation_solvers/jacobian_analysis.h"
#include "classic_runtime_support/simulation_options.h"
#include "kinsol_system.hpp"

namespace {

using classic_test::Capture;
using kinsol_test::fmt;
using kinsol_test::Pattern;

// The captured messages of one stream as "text" with "+" for an opened block.
std::vector<std::string> transcript(int stream) {
  std::vector<std::string> out;
  for (const classic_test::Message& m : classic_test::messages())
    if (m.stream == stream) out.push_back(m.text + (m.opens ? "+" : ""));
  return out;
}

// A system of n unknowns with equation index 4 and a variable table naming "v1".."vn".
class Analysed {
 public:
  // The equation table has five entries whose ids equal their positions, and only entry 4 has
  // variables, so a lookup for equationId 4 finds the names "v1" to "vn". The slot time of 1.5 is
  // the value the report's "Curr Time" line is compared with.
  explicit Analysed(int n) : n_(n) {
    names_.resize(n);
    for (int i = 0; i < n; ++i) names_[i] = "v" + std::to_string(i + 1);
    // Taken only after every name is final: the pointers refer into the strings of names_, so
    // names_ must not be resized or changed afterwards.
    for (const std::string& s : names_) pointers_.push_back(s.c_str());
    equations_.resize(5);
    for (int i = 0; i < 5; ++i) equations_[i].id = i;
    equations_[4].varCount = n;
    equations_[4].vars = pointers_.data();
    qbx_model_info_set_equations(equations_.data(), 5);
    record.varCount = n;
    record.equationId = 4;
    inst.slot.time = 1.5;
    SUNContext_Create(nullptr, &ctx_);
  }
  // The matrix goes before the context it was created in, and the equation table is replaced by an
  // empty one before equations_ is destroyed with the object.
  ~Analysed() {
    if (J != nullptr) SUNMatDestroy(J);
    SUNContext_Free(&ctx_);
    qbx_model_info_set_equations(nullptr, 0);
  }
  // A compressed-column J of the entries (row, column, value); the system gets its pattern.
  void sparse(const std::vector<std::tuple<int, int, double>>& entries) {
    // Entries may come in any order but must name distinct positions. The pattern is built from
    // the positions alone, and J then takes its column starts and row indices from that pattern.
    // Call either sparse() or dense(), and once per object, because J is assigned without
    // releasing an earlier matrix.
    std::vector<std::pair<int, int>> where;
    for (auto [r, c, v] : entries) where.push_back({r, c});
    pattern_.emplace_back(n_, where);
    record.jacobianPattern = pattern_.back().get();
    const Pattern& p = pattern_.back();
    // The capacity is at least 1, so an empty entry list still asks for non-empty index and value
    // arrays.
    J = SUNSparseMatrix(n_, n_, std::max<sunindextype>(1, sunindextype(entries.size())), CSC_MAT, ctx_);
    for (int c = 0; c <= n_; ++c) SM_INDEXPTRS_S(J)[c] = p.starts()[c];
    for (size_t k = 0; k < entries.size(); ++k) SM_INDEXVALS_S(J)[k] = p.rows()[k];
    // Each value is put in its slot by searching its column for the row. With entries in columns
    // 0, 1, 1, 2, 2 the column starts are 0, 1, 3, 5, so an entry of column 1 is looked for in
    // slots 1 and 2.
    for (auto [r, c, v] : entries)
      for (uint32_t k = p.starts()[c]; k < p.starts()[c + 1]; ++k)
        if (int(p.rows()[k]) == r) SM_DATA_S(J)[k] = v;
  }
  // A dense J (column-major values); the system has no pattern.
  void dense(const std::vector<double>& values) {
    // The list must hold n * n values. For n = 2, {1, -2, 3, 0.5} puts -2 in the second row of the
    // first column and 3 in the first row of the second.
    J = SUNDenseMatrix(n_, n_, ctx_);
    std::copy(values.begin(), values.end(), SM_DATA_D(J));
  }
  // The defaults stand for a call from the KINSOL entry point with an unscaled matrix. The report
  // is seen only through the messages, so a Capture has to be alive during the call.
  void run(int caller = 1, int scaled = 0) { nlsJacobianRowColSums(&inst.data, &record, J, caller, scaled); }

  classic_test::Instance inst;
  NONLINEAR_SYSTEM_DATA record{};
  SUNMatrix J = nullptr;

 private:
  int n_;
  SUNContext ctx_ = nullptr;
  std::vector<std::string> names_;
  std::vector<const char*> pointers_;
  std::vector<EQUATION_INFO> equations_;
  std::vector<Pattern> pattern_;
};

// The expected report line of a row sum. Indices count from 1 and the trailing 4 is the equation
// id that Analysed sets.
std::string row(int index, double value) {
  return fmt("fabs(Row[%d]) = %+.5e for NLS Eq ID (debugger): %d", index, value, 4);
}
// The expected report line of a column sum. The index appears three times, the last time inside
// the name, since Analysed calls unknown i "v" followed by i.
std::string col(int index, double value) {
  return fmt("fabs(Col[%d]) = %+.5e for Variable %d: v%d", index, value, index, index);
}

// With three unknowns the top list already holds every sum, so its heading says 3 rather than 5
// and no bottom list follows. The whole transcript is compared, which fixes the order of the
// blocks as well as their text.
TEST(JacobianRowColSums, ThreeByThreeListsTopAndAllWithoutBottom) {
  Analysed a(3);
  // rows: |1|+|-2| = 3, |4| = 4, |0.5|+|-1| = 1.5; columns: 1, 4.5, 3.
  a.sparse({{0, 0, 1.0}, {2, 1, 0.5}, {1, 1, 4.0}, {0, 2, -2.0}, {2, 2, -1.0}});
  Capture capture({LOG_NLS_JAC_SUMS});
  a.run(1, 1);
  // The first "<close>" ends the matrix information and each list closes itself; the extra one at
  // the end belongs to the heading, which stays open around the whole report.
  const std::vector<std::string> expected = {
      "kinsol: Jacobian absolute row & col sum analysis (scaled = true, Caller: kinsol: Kinsol "
      "entry point).+",
      "Matrix Info+", "NLS eq index = 4", "Columns      = 3", "Rows         = 3",
      "NNZ          = 5", fmt("Curr Time    = %-11.5e", 1.5), "<close>",
      "Top 3 Jacobian row abs sums (sorted by descending value):+", row(2, 4.0), row(1, 3.0),
      row(3, 1.5), "<close>",
      "Top 3 Jacobian column abs sums (sorted by descending value):+", col(2, 4.5), col(3, 3.0),
      col(1, 1.0), "<close>",
      "All Jacobian row abs sums (sorted by descending value):+", row(2, 4.0), row(1, 3.0),
      row(3, 1.5), "<close>",
      "All Jacobian column abs sums (sorted by descending value):+", col(2, 4.5), col(3, 3.0),
      col(1, 1.0), "<close>", "<close>"};
  EXPECT_EQ(transcript(LOG_NLS_JAC_SUMS), expected);
}

// The sums are 1 to 6, so the top five are 6, 5, 4, 3, 2 and the bottom five 5, 4, 3, 2, 1. Both
// lists run downwards, and they share 5, 4, 3 and 2.
TEST(JacobianRowColSums, SixBySixBottomFiveOverlapsTopFiveInFourEntries) {
  Analysed a(6);
  std::vector<std::tuple<int, int, double>> entries;
  for (int i = 0; i < 6; ++i) entries.push_back({i, i, double(i + 1)});  // sums 1..6
  a.sparse(entries);
  Capture capture({LOG_NLS_JAC_SUMS});
  a.run();
  const std::vector<std::string> t = transcript(LOG_NLS_JAC_SUMS);
  // Collects the lines between a heading and the next "<close>". This works because the lists
  // contain no nested block, so the first close after the heading is the list's own.
  auto block = [&](const std::string& heading) {
    std::vector<std::string> lines;
    auto it = std::find(t.begin(), t.end(), heading);
    EXPECT_NE(it, t.end()) << heading;
    for (++it; it != t.end() && *it != "<close>"; ++it) lines.push_back(*it);
    return lines;
  };
  const auto top = block("Top 5 Jacobian row abs sums (sorted by descending value):+");
  const auto bottom = block("Bottom 5 Jacobian row abs sums (sorted by descending value):+");
  EXPECT_EQ(top, (std::vector<std::string>{row(6, 6), row(5, 5), row(4, 4), row(3, 3), row(2, 2)}));
  EXPECT_EQ(bottom, (std::vector<std::string>{row(5, 5), row(4, 4), row(3, 3), row(2, 2), row(1, 1)}));
  int shared = 0;
  for (const std::string& s : top) shared += std::count(bottom.begin(), bottom.end(), s) > 0;
  EXPECT_EQ(shared, 4);
  EXPECT_EQ(block("Bottom 5 Jacobian column abs sums (sorted by descending value):+").size(), 5u);
  EXPECT_EQ(block("All Jacobian column abs sums (sorted by descending value):+").size(), 6u);
}

// Sums of zero are still listed. Columns 1 and 2 tie at 0 and keep ascending index order behind
// column 3, whose sum is 0.25 + 3 = 3.25.
TEST(JacobianRowColSums, EmptyRowsAndColumnsSortLast) {
  Analysed a(3);
  a.sparse({{2, 2, -0.25}, {0, 2, 3.0}});  // row 2 and columns 1, 2 empty
  Capture capture({LOG_NLS_JAC_SUMS});
  a.run();
  const std::vector<std::string> t = transcript(LOG_NLS_JAC_SUMS);
  auto all_rows = std::find(t.begin(), t.end(), "All Jacobian row abs sums (sorted by descending value):+");
  ASSERT_NE(all_rows, t.end());
  // The range skips the heading itself and takes the three lines after it, one for each row.
  EXPECT_EQ(std::vector<std::string>(all_rows + 1, all_rows + 4),
            (std::vector<std::string>{row(1, 3.0), row(3, 0.25), row(2, 0.0)}));
  auto all_cols = std::find(t.begin(), t.end(), "All Jacobian column abs sums (sorted by descending value):+");
  ASSERT_NE(all_cols, t.end());
  EXPECT_EQ(std::vector<std::string>(all_cols + 1, all_cols + 4),
            (std::vector<std::string>{col(3, 3.25), col(1, 0.0), col(2, 0.0)}));
}

// A dense Jacobian is read as dense and its NNZ line counts every entry.
TEST(JacobianRowColSums, DenseMatrixWithoutPatternReadsEveryEntry) {
  Analysed a(2);
  a.dense({1.0, -2.0, 3.0, 0.5});  // rows: 4, 2.5; columns: 3, 3.5
  Capture capture({LOG_NLS_JAC_SUMS});
  a.run();
  const std::vector<std::string> t = transcript(LOG_NLS_JAC_SUMS);
  EXPECT_NE(std::find(t.begin(), t.end(), "NNZ          = 4"), t.end());
  auto all_rows = std::find(t.begin(), t.end(), "All Jacobian row abs sums (sorted by descending value):+");
  ASSERT_NE(all_rows, t.end());
  EXPECT_EQ(std::vector<std::string>(all_rows + 1, all_rows + 3),
            (std::vector<std::string>{row(1, 4.0), row(2, 2.5)}));
  auto all_cols = std::find(t.begin(), t.end(), "All Jacobian column abs sums (sorted by descending value):+");
  EXPECT_EQ(std::vector<std::string>(all_cols + 1, all_cols + 3),
            (std::vector<std::string>{col(2, 3.5), col(1, 3.0)}));
}

// No stream is switched on by this Capture. Since capture() stores whatever reaches it without
// looking at the switches, an empty list means that not even the heading was delivered.
TEST(JacobianRowColSums, SilentWhileTheStreamIsOff) {
  Analysed a(2);
  a.dense({1.0, 0.0, 0.0, 1.0});
  Capture capture;
  a.run();
  EXPECT_TRUE(classic_test::messages().empty());
}

// One caller code with the scaled flag and the heading it must produce; name becomes the suffix of
// the test's name.
struct CallerCase {
  const char* name;
  int caller;
  int scaled;
  const char* heading;
};

class CallerHeading : public testing::TestWithParam<CallerCase> {};

// One unknown is enough, as only the first message is looked at. Its text is compared directly, so
// it has no "+" for the opened block.
TEST_P(CallerHeading, NamesSolverAndCallingPlace) {
  Analysed a(1);
  a.dense({2.0});
  Capture capture({LOG_NLS_JAC_SUMS});
  a.run(GetParam().caller, GetParam().scaled);
  ASSERT_FALSE(classic_test::messages().empty());
  EXPECT_EQ(classic_test::messages()[0].text, GetParam().heading);
}

// Codes 0 and 1 name the KINSOL solver, 2 and 3 the experimental one, and the even code of each
// pair is the Jacobian evaluation. A code outside this range, here 9, gets the unknown names
// instead of failing. The scaled flag is reported as passed and does not depend on the code.
INSTANTIATE_TEST_SUITE_P(
    Codes, CallerHeading,
    testing::Values(
        CallerCase{"kinsol_jacobian", 0, 0,
                   "kinsol: Jacobian absolute row & col sum analysis (scaled = false, Caller: "
                   "kinsol: Jacobian eval)."},
        CallerCase{"kinsol_entry", 1, 1,
                   "kinsol: Jacobian absolute row & col sum analysis (scaled = true, Caller: "
                   "kinsol: Kinsol entry point)."},
        CallerCase{"variant_jacobian", 2, 1,
                   "experimental-kinsol: Jacobian absolute row & col sum analysis (scaled = true, "
                   "Caller: experimental-kinsol: Jacobian eval)."},
        CallerCase{"variant_entry", 3, 0,
                   "experimental-kinsol: Jacobian absolute row & col sum analysis (scaled = false, "
                   "Caller: experimental-kinsol: Kinsol entry point)."},
        CallerCase{"unknown", 9, 0,
                   "UNKNOWN_SOLVER: Jacobian absolute row & col sum analysis (scaled = false, "
                   "Caller: UNKNOWN_SOLVER_CALLER)."}),
    [](const testing::TestParamInfo<CallerCase>& info) { return std::string(info.param.name); });

// The list order is total: descending, equal sums by ascending index, NaN last; sorting any
// shuffle of the same entries gives the same list.
TEST(CompareDesc, TotalOrderWithTiesAndNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each entry's index is its position here, so the expected list can be read off: infinity (5),
  // the threes (2, 7), the ones (0, 3, 8), both zeros (6, 9), then the NaNs (1, 4). 0.0 and -0.0
  // compare equal, so they too are ordered by index.
  std::vector<JAC_SUM_ENTRY> entries = {{1.0, 0}, {nan, 1}, {3.0, 2}, {1.0, 3}, {nan, 4},
                                        {inf, 5}, {0.0, 6}, {3.0, 7}, {1.0, 8}, {-0.0, 9}};
  const std::vector<int> expected = {5, 2, 7, 0, 3, 8, 6, 9, 1, 4};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::shuffle(entries.begin(), entries.end(), rng);
    // qsort gives no promise about the order of elements that compare equal. The result is the
    // same for every shuffle only if the comparison never returns 0 for two different entries, NaN
    // pairs included.
    std::qsort(entries.data(), entries.size(), sizeof(JAC_SUM_ENTRY), compare_desc);
    std::vector<int> order;
    for (const JAC_SUM_ENTRY& e : entries) order.push_back(e.index);
    ASSERT_EQ(order, expected) << "round " << round;
  }
}

struct SvdCase {
  const char* name;
  const char* value;  // nullptr: flag not given
  const char* message;
};

class SvdCompute : public testing::TestWithParam<SvdCase> {};

// The flag and its value are global, so both are put back before the ASSERT line, which would
// leave the function early on a mismatch. Each setting gives -1 and exactly one message, delivered
// although Capture switches no stream on.
TEST_P(SvdCompute, RefusesWithTheTextOfTheSetting) {
  Analysed a(2);
  qbx_flag[FLAG_SVD_COUNT] = GetParam().value != nullptr;
  qbx_flagValue[FLAG_SVD_COUNT] = GetParam().value;
  Capture capture;
  const double values[4] = {1, 2, 3, 4};
  EXPECT_EQ(svd_compute(&a.inst.data, &a.record, values, 0, 1), -1);
  qbx_flag[FLAG_SVD_COUNT] = 0;
  qbx_flagValue[FLAG_SVD_COUNT] = nullptr;
  ASSERT_EQ(classic_test::messages().size(), 1u);
  EXPECT_EQ(classic_test::messages()[0].type, 3);
  EXPECT_EQ(classic_test::messages()[0].stream, LOG_STDOUT);
  EXPECT_EQ(classic_test::messages()[0].text, GetParam().message);
}

// A positive count asks for the sparse analysis and a negative one is rejected as an argument.
// Zero and an absent flag both mean the dense analysis and share its text.
INSTANTIATE_TEST_SUITE_P(
    Settings, SvdCompute,
    testing::Values(
        SvdCase{"sparse_two", "2",
                "Cannot call sparse SVD analysis, because Quarbel was not build with PRIMME. Set "
                "FLAG_SVD_SPARSE_COUNT=0 to perform dense SVD or build Quarbel with PRIMME via "
                "-DQB_QBX_ENABLE_PRIMME=ON."},
        SvdCase{"negative", "-1", "Invalid argument specified for SVD_SPARSE_COUNT (must be >= 0)."},
        SvdCase{"zero", "0", "Dense SVD analysis is not available in an FMU."},
        SvdCase{"absent", nullptr, "Dense SVD analysis is not available in an FMU."}),
    [](const testing::TestParamInfo<SvdCase>& info) { return std::string(info.param.name); });

}  // namespace
