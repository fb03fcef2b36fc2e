// The sparsity patterns handed to the stage-equation hook, on hand-made cases and on random
// patterns checked against brute-force statements of what each function promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarbel_solvers/gbode/nls_generic.hpp"
#include "quarbel_solvers/gbode/nls_hook.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
namespace hook = quarbel_solvers::gbode::nls_hook;
namespace tb = quarbel_solvers::gbode::tableau;
using quarbel_solvers::IndexLists;
using Columns = hook::Columns;

// The number of random patterns per sweep: QUARBEL_GBODE_PATTERN_SWEEP, 300 when unset.
int sweep_count() {
  const char* v = std::getenv("QUARBEL_GBODE_PATTERN_SWEEP");
  return v != nullptr ? std::max(1, std::atoi(v)) : 300;
}

bool share_row(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
  for (const auto r : a)
    if (std::find(b.begin(), b.end(), r) != b.end()) return true;
  return false;
}

// The columns of a pattern, read back from its compressed form.
Columns columns_of(const hook::NlsPattern& p) {
  Columns out;
  for (std::size_t c = 0; c + 1 < p.col_start.size(); ++c)
    out.emplace_back(p.row_index.begin() + p.col_start[c], p.row_index.begin() + p.col_start[c + 1]);
  return out;
}

// Checks that `colour` is the greedy block colouring of `columns`: valid (no common row within a
// colour), colours of different blocks disjoint and each block's colours contiguous, and every
// column of colour d conflicts, for each smaller colour d' of its block, with an earlier column
// of colour d' (which is why the scan did not give it d'). Together these fix the greedy result.
void expect_greedy(const Columns& columns, const std::vector<std::int32_t>& colour,
                   std::size_t blocks) {
  const std::size_t m = columns.size();
  ASSERT_EQ(colour.size(), m);
  const std::size_t width = m / blocks;
  std::int32_t next = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::set<std::int32_t> seen;
    for (std::size_t c = b * width; c < (b + 1) * width; ++c) seen.insert(colour[c]);
    if (width == 0) continue;
    ASSERT_EQ(*seen.begin(), next) << "block " << b << " starts its colours anew";
    ASSERT_EQ(static_cast<std::size_t>(*seen.rbegin() - next + 1), seen.size())
        << "block " << b << " colours contiguous";
    next = *seen.rbegin() + 1;
    EXPECT_EQ(colour[b * width], *seen.begin());
    for (std::size_t c = b * width; c < (b + 1) * width; ++c) {
      for (std::size_t e = b * width; e < c; ++e) {
        if (colour[e] == colour[c]) {
          EXPECT_FALSE(share_row(columns[c], columns[e])) << "columns " << e << ", " << c;
        }
      }
      for (std::int32_t d = *seen.begin(); d < colour[c]; ++d) {
        bool blocked = false;
        for (std::size_t e = b * width; e < c && !blocked; ++e)
          blocked = colour[e] == d && share_row(columns[c], columns[e]);
        EXPECT_TRUE(blocked) << "column " << c << " could have taken colour " << d;
      }
    }
  }
}

// Random columns over `rows` rows, in random order, some empty.
Columns random_columns(std::mt19937& gen, std::size_t m, std::size_t rows, double density) {
  std::bernoulli_distribution take(density);
  Columns out(m);
  for (auto& column : out) {
    for (std::size_t r = 0; r < rows; ++r)
      if (take(gen)) column.push_back(static_cast<std::int32_t>(r));
    std::shuffle(column.begin(), column.end(), gen);
  }
  return out;
}

TEST(OdeRowsByCol, EmptyListIsDense) {
  const Columns dense = hook::ode_rows_by_col({}, 3);
  EXPECT_EQ(dense, (Columns{{0, 1, 2}, {0, 1, 2}, {0, 1, 2}}));
  EXPECT_TRUE(hook::ode_rows_by_col({}, 0).empty());
}

TEST(OdeRowsByCol, ColumnsConvertedInTheirOrder) {
  EXPECT_EQ(hook::ode_rows_by_col({{2, 0}, {}, {1}}, 3), (Columns{{2, 0}, {}, {1}}));
}

struct DiagonalCase {
  const char* name;
  friend void PrintTo(const DiagonalCase& c, std::ostream* os) { *os << c.name; }
  Columns rows;
  IndexLists groups;
  Columns columns;
  std::vector<std::uint32_t> colours;
};

class WithDiagonal : public ::testing::TestWithParam<DiagonalCase> {};

TEST_P(WithDiagonal, InsertsEachDiagonalOnceAndColours) {
  const DiagonalCase& c = GetParam();
  const hook::NlsPattern p = hook::NlsPattern::with_diagonal(c.rows, c.groups);
  EXPECT_EQ(columns_of(p), c.columns);
  EXPECT_EQ(p.colors, c.colours);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithDiagonal,
    ::testing::Values(
        // Every column lists its diagonal: the model's colours are kept although the greedy
        // colouring would give {0, 1, 0}.
        DiagonalCase{"diagonals_listed_keep_model_colours",
                     {{0, 1}, {0, 1}, {2}},
                     {{0}, {1, 2}},
                     {{0, 1}, {0, 1}, {2}},
                     {0, 1, 1}},
        DiagonalCase{"missing_diagonal_recolours",
                     {{1}, {0, 1}, {2}},
                     {{0}, {1, 2}},
                     {{0, 1}, {0, 1}, {2}},
                     {0, 1, 0}},
        DiagonalCase{"no_model_groups_recolours",
                     {{0, 1}, {0, 1}, {2}},
                     {},
                     {{0, 1}, {0, 1}, {2}},
                     {0, 1, 0}},
        DiagonalCase{"diagonal_appended_without_larger_row",
                     {{}, {0}, {1, 0}},
                     {},
                     {{0}, {0, 1}, {1, 0, 2}},
                     {0, 1, 2}},
        DiagonalCase{"diagonal_before_first_larger_row_unsorted",
                     {{3}, {3, 0, 2}, {2}, {3}},
                     {},
                     {{0, 3}, {1, 3, 0, 2}, {2}, {3}},
                     {0, 1, 0, 2}},
        // Groups that leave a column uncoloured cannot be kept.
        DiagonalCase{"groups_missing_a_column_recolour",
                     {{0}, {1}},
                     {{0}},
                     {{0}, {1}},
                     {0, 0}},
        DiagonalCase{"groups_listing_a_column_twice_recolour",
                     {{0}, {1}},
                     {{0, 1}, {1}},
                     {{0}, {1}},
                     {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WithDiagonal, RandomPatternsAgainstBruteForce) {
  std::mt19937 gen(20261227);
  for (int k = 0; k < sweep_count(); ++k) {
    const std::size_t n = 1 + gen() % 9;
    const Columns rows = random_columns(gen, n, n, 0.3);
    const hook::NlsPattern p = hook::NlsPattern::with_diagonal(rows, {});
    const Columns got = columns_of(p);
    ASSERT_EQ(got.size(), n);
    for (std::size_t c = 0; c < n; ++c) {
      const auto& in = rows[c];
      const auto& out = got[c];
      const auto cc = static_cast<std::int32_t>(c);
      EXPECT_EQ(std::count(out.begin(), out.end(), cc), 1);
      // Removing the inserted diagonal gives the model's column back.
      std::vector<std::int32_t> rest = out;
      if (std::find(in.begin(), in.end(), cc) == in.end()) {
        const auto at = std::find(rest.begin(), rest.end(), cc);
        const std::size_t pos = static_cast<std::size_t>(at - rest.begin());
        rest.erase(at);
        // Every row before the diagonal is smaller; the one after it (if any) is larger.
        for (std::size_t i = 0; i < pos; ++i) EXPECT_LT(out[i], cc);
        if (pos + 1 < out.size()) {
          EXPECT_GT(out[pos + 1], cc);
        }
      }
      EXPECT_EQ(rest, in);
    }
    expect_greedy(got, std::vector<std::int32_t>(p.colors.begin(), p.colors.end()), 1);
  }
}

TEST(ColorStages, HandCase) {
  // Two blocks of three columns over 6 rows: block 0 needs two colours, block 1 one.
  const Columns columns{{0, 1}, {1, 2}, {3}, {4}, {5}, {}};
  EXPECT_EQ(hook::color_stages(columns, 6, 2), (std::vector<std::int32_t>{0, 1, 0, 2, 2, 2}));
  EXPECT_EQ(hook::color_stages(columns, 6, 1), (std::vector<std::int32_t>{0, 1, 0, 0, 0, 0}));
}

TEST(ColorStages, RandomPatternsAgainstBruteForce) {
  std::mt19937 gen(7);
  for (int k = 0; k < sweep_count(); ++k) {
    const std::size_t blocks = 1 + gen() % 4;
    const std::size_t width = gen() % 7;
    const std::size_t rows = blocks * width + gen() % 3;
    const Columns columns = random_columns(gen, blocks * width, std::max<std::size_t>(rows, 1),
                                           0.05 + 0.1 * (gen() % 5));
    if (rows == 0) continue;
    expect_greedy(columns, hook::color_stages(columns, rows, blocks), blocks);
  }
}

TEST(FromColumns, StartsRowsAndGroups) {
  const hook::NlsPattern p =
      hook::NlsPattern::from_columns({{2, 0}, {}, {1}, {0, 1, 2}}, {1, 0, 1, 2});
  EXPECT_EQ(p.col_start, (std::vector<std::int32_t>{0, 2, 2, 3, 6}));
  EXPECT_EQ(p.row_index, (std::vector<std::int32_t>{2, 0, 1, 0, 1, 2}));
  EXPECT_EQ(p.colors, (std::vector<std::uint32_t>{1, 0, 1, 2}));
  EXPECT_EQ(p.groups, (std::vector<std::vector<std::uint32_t>>{{1}, {0, 2}, {3}}));
  EXPECT_TRUE(hook::NlsPattern::from_columns({{0}}, {}).groups.empty());
}

TEST(FromColumns, RandomColoursGroupedInIncreasingOrder) {
  std::mt19937 gen(11);
  for (int k = 0; k < sweep_count(); ++k) {
    const std::size_t m = 1 + gen() % 12;
    std::vector<std::int32_t> colours(m);
    for (auto& c : colours) c = static_cast<std::int32_t>(gen() % 5);
    const hook::NlsPattern p =
        hook::NlsPattern::from_columns(random_columns(gen, m, m, 0.3), colours);
    const std::int32_t largest = *std::max_element(colours.begin(), colours.end());
    ASSERT_EQ(p.groups.size(), static_cast<std::size_t>(largest + 1));
    for (std::size_t d = 0; d < p.groups.size(); ++d) {
      std::vector<std::uint32_t> expected;
      for (std::size_t c = 0; c < m; ++c)
        if (colours[c] == static_cast<std::int32_t>(d)) expected.push_back(static_cast<std::uint32_t>(c));
      EXPECT_EQ(p.groups[d], expected);
    }
  }
}

// A tableau of s stages with the given zero pattern of A (1 = non-zero; 2 = NaN).
tb::Tableau tableau_of(std::size_t s, const std::vector<int>& mask) {
  tb::Tableau t;
  t.stages = s;
  t.a.resize(s * s);
  for (std::size_t k = 0; k < s * s; ++k)
    t.a[k] = mask[k] == 0 ? 0.0 : mask[k] == 2 ? std::nan("") : 0.25 + 0.1 * double(k);
  t.c.assign(s, 0.5);
  t.b.assign(s, 1.0 / double(s));
  return t;
}

TEST(IrkPattern, RandomPatternsAgainstBruteForce) {
  std::mt19937 gen(3);
  for (int k = 0; k < sweep_count(); ++k) {
    const std::size_t s = 1 + gen() % 3;
    const std::size_t n = 1 + gen() % 5;
    std::vector<int> mask(s * s);
    for (auto& v : mask) v = static_cast<int>(gen() % 5 == 0 ? (gen() % 2) * 2 : 1);
    const tb::Tableau tab = tableau_of(s, mask);
    const std::vector<double> y(n, 1.0);
    gb::IrkResidual res = gb::IrkResidual::make(tab, y, 0.0, 0.1);
    const Columns model = random_columns(gen, n, n, 0.4);
    const hook::NlsPattern p = res.pattern(model, {});
    const Columns got = columns_of(p);
    ASSERT_EQ(got.size(), s * n);
    for (std::size_t l = 0; l < s; ++l) {
      for (std::size_t c = 0; c < n; ++c) {
        const auto g = static_cast<std::int32_t>(l * n + c);
        // The block rows, in order: j*n + r for every block j with a_jl non-zero.
        std::vector<std::int32_t> block_rows;
        for (std::size_t j = 0; j < s; ++j)
          if (mask[j * s + l] != 0)
            for (const auto r : model[c]) block_rows.push_back(static_cast<std::int32_t>(j * n) + r);
        const auto& out = got[l * n + c];
        EXPECT_EQ(std::count(out.begin(), out.end(), g), 1);
        std::vector<std::int32_t> expected = block_rows;
        if (std::find(expected.begin(), expected.end(), g) == expected.end()) {
          const auto larger = std::find_if(expected.begin(), expected.end(),
                                           [g](std::int32_t r) { return r > g; });
          expected.insert(larger, g);
        }
        EXPECT_EQ(out, expected) << "column " << g;
      }
    }
    // Coloured stage by stage: a group never mixes stages.
    for (const auto& group : p.groups) {
      ASSERT_FALSE(group.empty());
      for (const auto col : group) EXPECT_EQ(col / n, group.front() / n);
    }
    expect_greedy(got, std::vector<std::int32_t>(p.colors.begin(), p.colors.end()), s);
  }
}

TEST(IrkPattern, WithoutModelRowsZeroBlocksKeepOnlyTheDiagonal) {
  // a_01 = 0: block (0, 1) stays empty except that column 1*n + c lists its own diagonal.
  const tb::Tableau tab = tableau_of(2, {1, 0, 1, 1});
  const std::vector<double> y(2, 1.0);
  gb::IrkResidual res = gb::IrkResidual::make(tab, y, 0.0, 0.1);
  const hook::NlsPattern p = res.pattern(hook::ode_rows_by_col({}, 2), {});
  EXPECT_EQ(columns_of(p), (Columns{{0, 1, 2, 3}, {0, 1, 2, 3}, {2, 3}, {2, 3}}));
  EXPECT_EQ(p.colors, (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

}  // namespace
