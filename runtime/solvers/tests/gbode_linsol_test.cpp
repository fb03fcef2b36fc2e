// Stage linear algebra of the generic Runge-Kutta integrator against independent truths:
// reference LAPACK's dgesv (solutions, judged by LAPACK's residual ratio), LINPACK's dgefa
// called directly (the dense factors), KLU called directly (the sparse factors) and hand-solved
// systems.
#include <gtest/gtest.h>
#include <klu.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <daskr/linpack.hpp>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <ref_lapack/ref_lapack.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarbel_solvers/gbode/linsol.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
namespace kr = quarbel_solvers::klu::real;

// Spacing of doubles at 1, 2^-52 or about 2.2e-16; residual_ratio measures residuals in this unit.
constexpr double eps = std::numeric_limits<double>::epsilon();

// A dense column-major matrix.
struct Dense {
  std::size_t n = 0;
  std::vector<double> a;
  // Entry (i, j) sits at a[j * n + i], so with n = 3 entry (2, 1) is a[5]. The same layout with
  // leading dimension n goes unchanged to linsol::factor, dgefa and dgesv. Indices are zero-based
  // and not range-checked.
  double& at(std::size_t i, std::size_t j) { return a[j * n + i]; }
  double at(std::size_t i, std::size_t j) const { return a[j * n + i]; }
};

// Compressed columns: the entries of column j lie at positions starts[j] to starts[j + 1] - 1 of
// rows and values, so starts has n + 1 elements, begins with 0 and ends with the number of
// entries.
struct Csc {
  std::size_t n = 0;
  std::vector<std::int32_t> starts;
  std::vector<std::int32_t> rows;
  std::vector<double> values;
};

// The entries of `m` that are stored: every diagonal entry and every off-diagonal entry that is
// not zero; rows ascending in each column.
Csc compress(const Dense& m) {
  // The single 0 is the start of column 0; the loop then appends the end of each column, which
  // gives the n + 1 elements.
  Csc c{m.n, {0}, {}, {}};
  for (std::size_t j = 0; j < m.n; ++j) {
    for (std::size_t i = 0; i < m.n; ++i) {
      // The comparison drops -0.0 off the diagonal, since it equals 0.0, and keeps a NaN, since it
      // differs from everything. A zero on the diagonal is stored as an explicit zero and counts
      // as an entry.
      if (i == j || m.at(i, j) != 0.0) {
        c.rows.push_back(static_cast<std::int32_t>(i));
        c.values.push_back(m.at(i, j));
      }
    }
    // The running count is the end of column j and at once the start of column j + 1.
    c.starts.push_back(static_cast<std::int32_t>(c.rows.size()));
  }
  return c;
}

// A value of magnitude in [0.1, 1] with a random sign, never zero.
double entry(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.1, 1.0);
  // The sign is drawn before the magnitude, so one value takes its draws from the generator in a
  // fixed order and a seed gives the same matrix on every run.
  return (rng() & 1) ? u(rng) : -u(rng);
}

// A full matrix without a single zero, so n * n entries count as stored and linsol::factor is
// expected to choose the dense LU at any order.
Dense random_dense(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  Dense m{n, std::vector<double>(n * n)};
  for (double& v : m.a) v = entry(rng);
  return m;
}

// Non-zero diagonal plus `off` (at most n*(n-1)) distinct off-diagonal non-zeros at random
// places.
Dense random_pattern(std::size_t n, std::size_t off, unsigned seed, bool zero_diagonal = false) {
  if (off > n * (n - 1)) ADD_FAILURE() << "no room for " << off << " off-diagonal entries";
  // ADD_FAILURE records the failure but does not stop the function. Without this clamp the drawing
  // loop below would never end, because only n * (n - 1) distinct off-diagonal places exist; for n
  // = 1 that is none.
  off = std::min(off, n * (n - 1));
  std::mt19937_64 rng(seed);
  Dense m{n, std::vector<double>(n * n, 0.0)};
  // 2.0 + entry lies between 1 and 3, so the diagonal is positive and clear of zero, though not
  // dominant once a row holds many other entries.
  for (std::size_t i = 0; i < n; ++i) m.at(i, i) = zero_diagonal ? 0.0 : 2.0 + entry(rng);
  std::set<std::pair<std::size_t, std::size_t>> taken;
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  // With a zero diagonal, a cyclic shift makes the matrix structurally non-singular.
  if (zero_diagonal) {
    // The entries (j + 1) % n, j form a full cycle only if off is at least n; a smaller off ends
    // the loop early. They count towards off, and for n = 1, where the shift would hit the
    // diagonal, off is already 0.
    for (std::size_t j = 0; j < n && taken.size() < off; ++j) {
      taken.insert({(j + 1) % n, j});
      m.at((j + 1) % n, j) = 1.0 + entry(rng);
    }
  }
  while (taken.size() < off) {
    const std::size_t i = pick(rng), j = pick(rng);
    // Diagonal hits and places already taken are drawn again, so exactly off places are filled and
    // the matrix has exactly n + off stored entries. The tests at the one-quarter limit depend on
    // this exact count.
    if (i == j || !taken.insert({i, j}).second) continue;
    m.at(i, j) = entry(rng);
  }
  return m;
}

// A band with `lower` diagonals below and `upper` above the main one, fully filled. The diagonal
// lies between 3 and 5; in the tridiagonal case the two neighbours add up to less than 2, so it is
// dominant.
Dense banded(std::size_t n, std::size_t lower, std::size_t upper, unsigned seed) {
  std::mt19937_64 rng(seed);
  Dense m{n, std::vector<double>(n * n, 0.0)};
  for (std::size_t j = 0; j < n; ++j) {
    // The test against upper keeps the unsigned difference from wrapping: with upper = 5, column 3
    // starts at row 0 and column 8 at row 3. The bound i < n cuts the band off at the last row.
    for (std::size_t i = j > upper ? j - upper : 0; i < n && i <= j + lower; ++i) {
      m.at(i, j) = i == j ? 4.0 + entry(rng) : entry(rng);
    }
  }
  return m;
}

// A right-hand side without zeros, so the solution of a non-singular system is not zero and
// residual_ratio has a non-zero scale to divide by.
std::vector<double> rhs(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> b(n);
  for (double& v : b) v = entry(rng);
  return b;
}

double norm_inf(const std::vector<double>& x) {
  double r = 0.0;
  for (double v : x) r = std::max(r, std::abs(v));
  return r;
}

// The largest sum of magnitudes over a row: [[1, -2], [3, 4]] gives max(3, 7) = 7.
double matrix_norm_inf(const Dense& m) {
  double r = 0.0;
  for (std::size_t i = 0; i < m.n; ++i) {
    double row = 0.0;
    for (std::size_t j = 0; j < m.n; ++j) row += std::abs(m.at(i, j));
    r = std::max(r, row);
  }
  return r;
}

// LAPACK's residual ratio ||b - A x|| / (||A|| ||x|| n eps), infinity norms.
double residual_ratio(const Dense& m, const std::vector<double>& x, const std::vector<double>& b) {
  // Starts from b and subtracts x[j] times column j, walking the matrix in storage order; b itself
  // stays as the caller gave it.
  std::vector<double> r = b;
  for (std::size_t j = 0; j < m.n; ++j)
    for (std::size_t i = 0; i < m.n; ++i) r[i] -= m.at(i, j) * x[j];
  // Dividing by this makes the ratio independent of the order and of the size of the numbers. A
  // backward stable solver leaves a modest number here even for a badly conditioned matrix.
  const double scale = matrix_norm_inf(m) * norm_inf(x) * static_cast<double>(m.n) * eps;
  return norm_inf(r) / scale;
}

// The reference solution for one right-hand side. A non-zero info is recorded as a test failure,
// but the function still returns whatever x then holds.
std::vector<double> dgesv(const Dense& m, const std::vector<double>& b) {
  const ref_lapack::Lapack& lapack = ref_lapack::reference();
  const auto n = static_cast<ref_lapack::fint>(m.n);
  // The Fortran interface takes scalars by address, so the constants need variables of their own.
  const ref_lapack::fint one = 1;
  // dgesv overwrites the matrix with its factors and the right-hand side with the solution, so it
  // works on copies.
  std::vector<double> a = m.a, x = b;
  std::vector<ref_lapack::fint> ipiv(m.n);
  ref_lapack::fint info = 0;
  lapack.dgesv(&n, &one, a.data(), &n, ipiv.data(), x.data(), &n, &info);
  EXPECT_EQ(info, 0) << "reference dgesv";
  return x;
}

// Solves with `lu` and checks the solution against reference dgesv.
void expect_solves_like_dgesv(gb::GbLu& lu, const Dense& m, unsigned seed) {
  const std::vector<double> b = rhs(m.n, seed);
  // solve replaces its argument with the solution; b is kept for the residuals and for dgesv.
  std::vector<double> x = b;
  lu.solve(x);
  const std::vector<double> ref = dgesv(m, b);
  EXPECT_LT(residual_ratio(m, x, b), 30.0);
  // The reference has to pass the same limit, so a difference found below can't come from an
  // inaccurate reference.
  EXPECT_LT(residual_ratio(m, ref, b), 30.0);
  std::vector<double> diff(m.n);
  for (std::size_t i = 0; i < m.n; ++i) diff[i] = x[i] - ref[i];
  // Far looser than the residual limit: two solutions with tiny residuals may still differ by an
  // amount that grows with the condition number of the matrix.
  EXPECT_LE(norm_inf(diff), 1e-8 * norm_inf(ref)) << "differs from dgesv";
}

// The variant linsol::factor is expected to choose: sparse from order 64 on if at most a quarter
// of the n * n places are stored, otherwise dense.
enum class Path { dense, sparse };

struct LuCase {
  const char* name;
  // A plain function pointer, which the captureless lambdas below convert to, so a matrix is built
  // when its test runs and not when the suite is registered.
  Dense (*make)();
  Path path;  // of linsol::factor
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const LuCase& c, std::ostream* os) { *os << c.name; }

class GbLuAgainstLapack : public ::testing::TestWithParam<LuCase> {};

// Takes each matrix through both ways of building a GbLu and holds both to the same dgesv check.
// The right-hand sides use different seeds, so no solve repeats an earlier one.
TEST_P(GbLuAgainstLapack, FactorAndFromCscSolveLikeDgesv) {
  const LuCase& c = GetParam();
  const Dense m = c.make();
  auto lu = gb::linsol::factor(m.a, m.n);
  ASSERT_TRUE(lu) << lu.error().message;
  EXPECT_EQ(lu->n(), m.n);
  EXPECT_EQ(lu->is_sparse(), c.path == Path::sparse);
  expect_solves_like_dgesv(*lu, m, 17);
  expect_solves_like_dgesv(*lu, m, 18);  // the factors are reusable

  // The same matrix in compressed columns: dense up to order 63, sparse above, whatever the
  // density.
  const Csc csc = compress(m);
  auto from = gb::GbLu::from_csc(csc.n, csc.starts, csc.rows, csc.values);
  ASSERT_TRUE(from);
  // Only the order decides here: dense_64 is dense from linsol::factor, yet sparse from from_csc.
  EXPECT_EQ(from->is_sparse(), m.n > gb::linsol::dense_max_order);
  expect_solves_like_dgesv(*from, m, 19);
}

// The cases crowd around the two limits. At order 64 a quarter is 4096 / 4 = 1024 entries: 960
// off-diagonal plus 64 diagonal ones are just sparse, one more is dense. At order 100 the limit is
// 2500, met exactly by 2400 + 100.
INSTANTIATE_TEST_SUITE_P(
    Matrices, GbLuAgainstLapack,
    ::testing::Values(
        LuCase{"dense_1", [] { return random_dense(1, 1); }, Path::dense},
        LuCase{"dense_2", [] { return random_dense(2, 2); }, Path::dense},
        LuCase{"dense_7", [] { return random_dense(7, 3); }, Path::dense},
        LuCase{"dense_63", [] { return random_dense(63, 4); }, Path::dense},
        LuCase{"dense_64", [] { return random_dense(64, 5); }, Path::dense},
        LuCase{"dense_150", [] { return random_dense(150, 6); }, Path::dense},
        LuCase{"dense_300", [] { return random_dense(300, 7); }, Path::dense},
        LuCase{"sparse_1_diagonal", [] { return random_pattern(1, 0, 8); }, Path::dense},
        LuCase{"sparse_20", [] { return random_pattern(20, 30, 9); }, Path::dense},
        LuCase{"sparse_63", [] { return random_pattern(63, 120, 10); }, Path::dense},
        LuCase{"tridiagonal_63", [] { return banded(63, 1, 1, 11); }, Path::dense},
        LuCase{"tridiagonal_64", [] { return banded(64, 1, 1, 12); }, Path::sparse},
        LuCase{"sparse_64_quarter", [] { return random_pattern(64, 1024 - 64, 13); },
               Path::sparse},
        LuCase{"sparse_64_above_quarter", [] { return random_pattern(64, 1024 - 63, 14); },
               Path::dense},
        LuCase{"sparse_100_2500_nonzeros", [] { return random_pattern(100, 2400, 15); },
               Path::sparse},
        LuCase{"sparse_100_2600_nonzeros", [] { return random_pattern(100, 2500, 16); },
               Path::dense},
        LuCase{"banded_120_lower_3_upper_5", [] { return banded(120, 3, 5, 17); }, Path::sparse},
        LuCase{"sparse_200_two_percent", [] { return random_pattern(200, 600, 18); },
               Path::sparse},
        LuCase{"sparse_300_one_percent", [] { return random_pattern(300, 600, 19); },
               Path::sparse},
        LuCase{"sparse_300_twenty_percent", [] { return random_pattern(300, 17700, 20); },
               Path::sparse},
        // A zero diagonal entry is kept in the pattern: 64 zero diagonal entries and 961
        // non-zeros make 1025 > 1024 entries, so the dense LU runs, and with 960 the sparse one
        // (which meets the stored zeros).
        LuCase{"zero_diagonal_64_961_off", [] { return random_pattern(64, 961, 21, true); },
               Path::dense},
        LuCase{"zero_diagonal_64_960_off", [] { return random_pattern(64, 960, 22, true); },
               Path::sparse},
        LuCase{"one_zero_diagonal_entry_80",
               [] {
                 Dense m = banded(80, 1, 1, 23);
                 // The zero stays in the pattern, so the count remains 80 + 2 * 79 = 238, well
                 // under 6400 / 4 = 1600, and the sparse LU has to cope with a stored zero on the
                 // diagonal.
                 m.at(40, 40) = 0.0;
                 return m;
               },
               Path::sparse}),
    [](const auto& info) { return std::string(info.param.name); });

// Random orders from 1 to 300, dense or with random patterns around their diagonal.
// QUARBEL_GBLU_SWEEP sets the number of matrices (default 40).
TEST(GbLuSweep, RandomOrdersAndPatternsSolveLikeDgesv) {
  const char* env = std::getenv("QUARBEL_GBLU_SWEEP");
  // Text that is not a number parses as 0, and then the loop runs no matrix.
  const long count = env ? std::strtol(env, nullptr, 10) : 40;
  // The fixed seed, with the same draws made for each matrix, full or not, means matrix k does not
  // depend on the count: a longer sweep repeats the shorter one and goes on from there.
  std::mt19937_64 rng(2024);
  std::uniform_int_distribution<std::size_t> order(1, 300);
  std::uniform_real_distribution<double> density(0.0, 0.4);
  for (long k = 0; k < count; ++k) {
    const std::size_t n = order(rng);
    const bool full = rng() % 4 == 0;
    // Up to 40 percent of the off-diagonal places, which puts matrices on both sides of the
    // one-quarter limit. The conversion rounds down, so the bound of random_pattern holds.
    const auto off = static_cast<std::size_t>(density(rng) * static_cast<double>(n * (n - 1)));
    const auto seed = static_cast<unsigned>(rng());
    const Dense m = full ? random_dense(n, seed) : random_pattern(n, off, seed);
    const std::size_t stored = full ? n * n : n + off;
    SCOPED_TRACE("matrix " + std::to_string(k) + ": n = " + std::to_string(n) + ", " +
                 std::to_string(stored) + " stored entries");
    auto lu = gb::linsol::factor(m.a, n);
    ASSERT_TRUE(lu) << lu.error().message;
    // The one-quarter rule in integers, without rounding: at n = 64, 1024 stored entries give 4096
    // <= 4096 and 1025 give 4100, which fails.
    EXPECT_EQ(lu->is_sparse(), n >= 64 && 4 * stored <= n * n);
    expect_solves_like_dgesv(*lu, m, seed + 1);
    const Csc csc = compress(m);
    auto from = gb::GbLu::from_csc(n, csc.starts, csc.rows, csc.values);
    ASSERT_TRUE(from);
    expect_solves_like_dgesv(*from, m, seed + 2);
  }
}

// Signed zeros off the diagonal are dropped, not-a-number is kept: 64 diagonal entries and 960
// non-zeros fill exactly a quarter; the zeros below change nothing, one NaN tips it over.
TEST(GbLuPattern, DropsSignedZerosAndKeepsNotANumber) {
  Dense m = random_pattern(64, 960, 30);
  std::vector<std::pair<std::size_t, std::size_t>> empty;
  for (std::size_t j = 0; j < m.n; ++j)
    for (std::size_t i = 0; i < m.n; ++i)
      if (m.at(i, j) == 0.0) empty.emplace_back(i, j);
  // 4096 - 1024 = 3072 places are free; the check guards the use of empty[0] to empty[100] below.
  ASSERT_GT(empty.size(), 100u);
  for (std::size_t k = 0; k < 100; ++k) m.at(empty[k].first, empty[k].second) = -0.0;
  auto lu = gb::linsol::factor(m.a, m.n);
  ASSERT_TRUE(lu);
  EXPECT_TRUE(lu->is_sparse());
  expect_solves_like_dgesv(*lu, m, 31);

  // This place was not among the hundred set to -0.0, so the NaN is entry number 1025 and the
  // choice turns dense. Factoring is still expected to succeed; nothing is solved with it.
  m.at(empty[100].first, empty[100].second) = std::numeric_limits<double>::quiet_NaN();
  auto with_nan = gb::linsol::factor(m.a, m.n);
  ASSERT_TRUE(with_nan);
  EXPECT_FALSE(with_nan->is_sparse());
}

// Only the first n*n values are read.
TEST(GbLuPattern, ReadsOnlyTheFirstNSquaredValues) {
  const Dense m = random_dense(5, 32);
  std::vector<double> longer = m.a;
  // The 25 matrix values are followed by 15 NaNs, which would spoil the result if they entered the
  // elimination.
  longer.resize(40, std::numeric_limits<double>::quiet_NaN());
  auto lu = gb::linsol::factor(longer, 5);
  ASSERT_TRUE(lu);
  expect_solves_like_dgesv(*lu, m, 33);
}

// The dense variant holds what dgefa leaves, bit for bit.
TEST(GbLuDense, HoldsTheFactorsAndPivotsOfDgefa) {
  for (const Dense& m : {random_dense(1, 40), random_dense(3, 41), random_dense(63, 42),
                         random_dense(100, 43), random_pattern(30, 40, 44)}) {
    SCOPED_TRACE(m.n);
    std::vector<double> factors = m.a;
    std::vector<std::int32_t> pivots(m.n);
    // Starts at a value other than 0, so the check below passes only if dgefa has set it.
    std::int32_t info = -1;
    const auto n = static_cast<std::int32_t>(m.n);
    // Factors in place: `factors` goes in as the matrix and comes out as the factors, with n both
    // as leading dimension and as order.
    daskr::linpack::dgefa(factors, n, n, pivots, info);
    ASSERT_EQ(info, 0);
    auto lu = gb::linsol::factor(m.a, m.n);
    ASSERT_TRUE(lu);
    ASSERT_FALSE(lu->is_sparse());
    const auto got = lu->dense_factors();
    const auto got_pivots = lu->dense_pivots();
    // The sizes must agree first, because std::equal with three iterators trusts the second range
    // to be as long as the first.
    ASSERT_EQ(got.size(), factors.size());
    ASSERT_EQ(got_pivots.size(), pivots.size());
    // Comparing bit patterns tells 0.0 from -0.0, which == would treat as equal.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), factors.begin(),
                           [](double x, double y) { return std::bit_cast<std::uint64_t>(x) ==
                                                           std::bit_cast<std::uint64_t>(y); }));
    EXPECT_TRUE(std::equal(got_pivots.begin(), got_pivots.end(), pivots.begin()));
  }
}

// [[1,2,3],[4,5,6],[7,8,9]] by hand: pivot rows 3, 3, 3; the first column keeps the negated
// multipliers -4/7 and -1/7 in the order before the second interchange (LAPACK's L would show
// 1/7, 4/7); U(3,3) is a rounding residue, not zero, so the matrix is factored.
TEST(GbLuDense, NumericallySingularMatrixIsFactored) {
  const std::vector<double> a = {1, 4, 7, 2, 5, 8, 3, 6, 9};  // column-major
  auto lu = gb::linsol::factor(a, 3);
  ASSERT_TRUE(lu) << lu.error().message;
  const auto f = lu->dense_factors();
  const auto p = lu->dense_pivots();
  // Pivot rows count from 1, as in LINPACK; the last column has only its own row to choose.
  EXPECT_EQ(std::vector<std::int32_t>(p.begin(), p.end()), (std::vector<std::int32_t>{3, 3, 3}));
  EXPECT_DOUBLE_EQ(f[1], -4.0 / 7.0);
  EXPECT_DOUBLE_EQ(f[2], -1.0 / 7.0);
  EXPECT_DOUBLE_EQ(f[0], 7.0);
  // In exact arithmetic the second pivot is 2 - 8/7 = 6/7 and the other row holds 3/7 and 6/7, so
  // U(3,3) = 6/7 - 1/2 * 12/7 = 0. Rounding leaves a tiny value instead, and only an exact zero
  // counts as singular.
  EXPECT_NE(f[8], 0.0);
  EXPECT_LT(std::abs(f[8]), 1e-15);
}

struct SingularCase {
  const char* name;
  Dense (*make)();
};

void PrintTo(const SingularCase& c, std::ostream* os) { *os << c.name; }

class GbLuSingular : public ::testing::TestWithParam<SingularCase> {};

// The two routes report a singular matrix differently: linsol::factor returns an error with a
// fixed message, from_csc just an empty result.
TEST_P(GbLuSingular, FactorFailsAndFromCscIsAbsent) {
  const Dense m = GetParam().make();
  auto lu = gb::linsol::factor(m.a, m.n);
  ASSERT_FALSE(lu);
  EXPECT_EQ(lu.error().message, "##GBODE## singular Newton matrix");
  const Csc csc = compress(m);
  EXPECT_FALSE(gb::GbLu::from_csc(csc.n, csc.starts, csc.rows, csc.values));
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, GbLuSingular,
    ::testing::Values(
        SingularCase{"zero_column_3",
                     [] { return Dense{3, {1, 2, 3, 0, 0, 0, 4, 5, 7}}; }},
        SingularCase{"zero_row_3",
                     [] { return Dense{3, {1, 0, 3, 2, 0, 5, 4, 0, 9}}; }},
        SingularCase{"zero_1", [] { return Dense{1, {0.0}}; }},
        SingularCase{"zero_column_64_sparse",
                     [] {
                       Dense m = banded(64, 1, 1, 50);
                       // Off the diagonal the zeros leave the pattern, but (10, 10) stays as a
                       // stored zero, so column 10 is not empty for the sparse LU; it is singular
                       // by value.
                       for (std::size_t i = 0; i < 64; ++i) m.at(i, 10) = 0.0;
                       return m;
                     }},
        SingularCase{"repeated_row_100_dense",
                     [] {
                       Dense m = random_dense(100, 51);
                       // No entry is zero here; the matrix is singular only because rows 98 and 99
                       // are equal, which shows up in the course of the elimination.
                       for (std::size_t j = 0; j < 100; ++j) m.at(99, j) = m.at(98, j);
                       return m;
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// The sparse solve of the identity gives b back unchanged, bit for bit.
TEST(GbLuSparse, IdentityReturnsB) {
  // The identity stores n entries, far below n * n / 4, so each order takes the sparse LU,
  // starting with the smallest that may.
  for (std::size_t n : {64u, 100u, 257u}) {
    SCOPED_TRACE(n);
    Dense id{n, std::vector<double>(n * n, 0.0)};
    for (std::size_t i = 0; i < n; ++i) id.at(i, i) = 1.0;
    auto lu = gb::linsol::factor(id.a, n);
    ASSERT_TRUE(lu);
    ASSERT_TRUE(lu->is_sparse());
    const std::vector<double> b = rhs(n, 60);
    std::vector<double> x = b;
    lu->solve(x);
    // b holds no zeros, so equality by == here also means equal bits.
    EXPECT_EQ(x, b);
  }
}

// Only the first n entries of b are touched.
TEST(GbLuSolve, LeavesEntriesPastNAlone) {
  // One matrix for the dense and one for the sparse solve: the band of order 70 stores 70 + 2 * 69
  // + 2 * 68 = 344 entries, under the limit of 1225.
  for (const Dense& m : {random_dense(4, 70), banded(70, 2, 2, 71)}) {
    SCOPED_TRACE(m.n);
    auto lu = gb::linsol::factor(m.a, m.n);
    ASSERT_TRUE(lu);
    std::vector<double> b = rhs(m.n, 72);
    // A marker behind the n entries; a solve that took its length from b and not from the order
    // would disturb it.
    b.push_back(123.0);
    lu->solve(b);
    EXPECT_EQ(b.back(), 123.0);
  }
}

// The third equation gives x1 = 4 / 4 = 1, the first 2 + x3 = 5 and so x3 = 3, the second x2 = 6 /
// 3 = 2. Column 0 lists row 2 before row 0, so from_csc must place values by their row index and
// not by their position.
TEST(GbLuFromCsc, ScattersUnsortedRowsAndFactorsHandSolvedSystem) {
  // [[2, 0, 1], [0, 3, 0], [4, 0, 0]] x = (5, 6, 4) has x = (1, 2, 3); rows listed out of order.
  const std::vector<std::int32_t> starts = {0, 2, 3, 4};
  const std::vector<std::int32_t> rows = {2, 0, 1, 0};
  const std::vector<double> values = {4, 2, 3, 1};
  auto lu = gb::GbLu::from_csc(3, starts, rows, values);
  ASSERT_TRUE(lu);
  std::vector<double> b = {5, 6, 4};
  lu->solve(b);
  EXPECT_DOUBLE_EQ(b[0], 1.0);
  EXPECT_DOUBLE_EQ(b[1], 2.0);
  EXPECT_DOUBLE_EQ(b[2], 3.0);
}

// EXPECT_DEATH runs its statement in a child process and matches the error output, so the test
// itself goes on after each abort. The three cases are too few matrix values, a row index beyond
// the order and a right-hand side that is too short.
TEST(GbLuDeathTest, ShortInputsAreProgrammingErrors) {
  const std::vector<double> a(8, 1.0);
  EXPECT_DEATH((void)gb::linsol::factor(a, 3), "gbode linsol: factor: 8 values given, 9 needed");
  const std::vector<std::int32_t> starts = {0, 1, 2};
  const std::vector<std::int32_t> rows = {0, 2};
  const std::vector<double> values = {1.0, 1.0};
  EXPECT_DEATH((void)gb::GbLu::from_csc(2, starts, rows, values),
               "row index 2 of entry 1 outside the matrix");
  auto lu = gb::linsol::factor(std::vector<double>{1, 0, 0, 1}, 2);
  ASSERT_TRUE(lu);
  std::vector<double> b(1);
  EXPECT_DEATH(lu->solve(b), "solve: right-hand side of 1 entries, 2 needed");
}

// ---------------------------------------------------------------------------------------------
// GbLinSys

gb::GbLinSys store_for(const Csc& c, bool with_klu, std::size_t real_slots) {
  gb::GbLinSys sys;
  sys.col_start = c.starts;
  sys.row_index = c.rows;
  sys.n = c.n;
  // The slots start out without a factorisation; factor_real fills the one it is given.
  sys.real_lu.resize(real_slots);
  // Without this analysis sys.klu stays unset, which is what sends factor_real to GbLu::from_csc.
  if (with_klu) {
    auto shared =
        kr::Shared::analyze(static_cast<std::int32_t>(c.n), c.starts, c.rows, real_slots, 0);
    EXPECT_TRUE(shared) << shared.error().message;
    sys.klu = std::move(*shared);
  }
  return sys;
}

// KLU called directly: a fresh analysis and klu_factor of the values.
struct DirectKlu {
  klu_common common{};
  klu_symbolic* symbolic = nullptr;
  klu_numeric* numeric = nullptr;
  // Takes a non-const Csc because KLU's interface wants non-const pointers. The analysis sees only
  // the pattern, the factorisation also the values; numeric is null if that fails, so callers
  // check it before solving.
  explicit DirectKlu(Csc& c) {
    klu_defaults(&common);
    const auto n = static_cast<int>(c.n);
    symbolic = klu_analyze(n, c.starts.data(), c.rows.data(), &common);
    numeric = klu_factor(c.starts.data(), c.rows.data(), c.values.data(), symbolic, &common);
  }
  // The object owns both KLU handles and frees them with the same `common` they were made with.
  ~DirectKlu() {
    if (numeric) klu_free_numeric(&numeric, &common);
    if (symbolic) klu_free_symbolic(&symbolic, &common);
  }
  std::vector<double> solve(std::vector<double> b) {
    // klu_solve overwrites its right-hand side with the solution, hence the parameter by value.
    klu_solve(symbolic, numeric, static_cast<int>(b.size()), 1, b.data(), &common);
    return b;
  }
};

// Solves with the factors factor_real left in the slot and the shared analysis. The slot must hold
// a factorisation, so the tests check it for null first.
std::vector<double> klu_slot_solve(gb::GbLinSys& sys, std::size_t slot, std::vector<double> b) {
  klu_solve(sys.klu->symbolic(), sys.klu->real_slots()[slot], static_cast<int>(sys.n), 1,
            b.data(), sys.klu->common());
  return b;
}

std::vector<int> pivot_order(const klu_numeric* numeric) {
  // Pnum[k] is the row used as pivot k. The copy matters, since a later refactorisation works on
  // the same klu_numeric.
  return {numeric->Pnum, numeric->Pnum + numeric->n};
}

TEST(GbLinSysKlu, FactorsOnceThenRefactorsInPlace) {
  // Tridiagonal plus a few entries: one irreducible block, diagonal pivots preferred.
  Dense first = banded(70, 1, 1, 80);
  Csc pattern = compress(first);
  gb::GbLinSys sys = store_for(pattern, true, 2);

  // Slot 1 of two is used so that the null check on slot 0 below shows that only the named slot is
  // filled.
  ASSERT_EQ(sys.factor_real(1, pattern.values), 0);
  klu_numeric* numeric = sys.klu->real_slots()[1];
  ASSERT_NE(numeric, nullptr);
  EXPECT_EQ(sys.klu->real_slots()[0], nullptr);
  DirectKlu fresh_first(pattern);
  ASSERT_NE(fresh_first.numeric, nullptr);
  const std::vector<double> b = rhs(70, 81);
  // Exact equality is fair: the same pattern and values go through the same KLU steps.
  EXPECT_EQ(klu_slot_solve(sys, 1, b), fresh_first.solve(b)) << "same as a fresh klu_factor";
  const std::vector<int> first_pivots = pivot_order(numeric);

  // New values whose own factorisation would pivot differently: the diagonal of column 0
  // becomes tiny against its off-diagonal entry (below KLU's threshold of 0.001, also after
  // row scaling).
  Dense second = first;
  // Changes every non-zero value, so solving with the factors of the first matrix by mistake would
  // give a visibly different result.
  for (double& v : second.a) v *= 1.5;
  // KLU leaves the diagonal if it falls below 0.001 of the column's largest entry; here it is
  // 1e-6. Row scaling can raise that by at most 7.5 / 0.15 = 50, the largest entry of row 1 over
  // the smallest possible maximum of row 0, to 5e-5.
  second.at(0, 0) = 1e-6 * second.at(1, 0);
  Csc second_csc = compress(second);
  // factor_real receives values only and reads them against the pattern stored in sys, so both
  // matrices must have the same entries in the same order.
  ASSERT_EQ(second_csc.rows, pattern.rows);
  DirectKlu fresh_second(second_csc);
  ASSERT_NE(fresh_second.numeric, nullptr);
  // If a fresh factorisation chose the same pivots, the check below that the old sequence is kept
  // would prove nothing.
  ASSERT_NE(pivot_order(fresh_second.numeric), first_pivots) << "the case shows nothing";

  ASSERT_EQ(sys.factor_real(1, second_csc.values), 0);
  EXPECT_EQ(sys.klu->real_slots()[1], numeric) << "refactorised in place";
  EXPECT_EQ(pivot_order(numeric), first_pivots) << "the first pivot sequence is kept";
  const std::vector<double> x = klu_slot_solve(sys, 1, b);
  const std::vector<double> ref = fresh_second.solve(b);
  // The kept pivot sequence meets a pivot of relative size 1e-6, which bounds the agreement.
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], ref[i], 1e-6 * norm_inf(ref));
}

TEST(GbLinSysKlu, FailedFactorLeavesTheSlotEmptyAndTheNextCallTriesAgain) {
  Dense good = random_pattern(90, 400, 90);
  Csc csc = compress(good);
  gb::GbLinSys sys = store_for(csc, true, 1);
  std::vector<double> singular = csc.values;
  // Zero every entry of column 7 (the pattern keeps them).
  for (auto k = csc.starts[7]; k < csc.starts[8]; ++k) singular[static_cast<std::size_t>(k)] = 0.0;
  EXPECT_EQ(sys.factor_real(0, singular), KLU_SINGULAR);
  EXPECT_EQ(sys.klu->real_slots()[0], nullptr);
  // The second failure starts from an empty slot again and must give the same status.
  EXPECT_EQ(sys.factor_real(0, singular), KLU_SINGULAR);
  EXPECT_EQ(sys.klu->real_slots()[0], nullptr);

  // The slot is empty, so this is a full factorisation with its own pivot search; that is why the
  // result can equal a fresh klu_factor exactly.
  EXPECT_EQ(sys.factor_real(0, csc.values), KLU_OK);
  ASSERT_NE(sys.klu->real_slots()[0], nullptr);
  DirectKlu fresh(csc);
  const std::vector<double> b = rhs(90, 91);
  EXPECT_EQ(klu_slot_solve(sys, 0, b), fresh.solve(b));
  const std::vector<double> x = klu_slot_solve(sys, 0, b);
  EXPECT_LT(residual_ratio(good, x, b), 30.0);

  // Refactorising with singular values reports it.
  EXPECT_NE(sys.factor_real(0, singular), 0);
}

struct FallbackCase {
  const char* name;
  std::size_t n;
  // Whether from_csc is expected to give the sparse variant, which depends on the order alone.
  bool sparse;
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class GbLinSysFallback : public ::testing::TestWithParam<FallbackCase> {};

// Without a KLU analysis the slot gets GbLu::from_csc; singular matrices give status 1 and leave
// the slot absent, replacing what it held.
TEST_P(GbLinSysFallback, UsesFromCscAndReportsSingular) {
  const FallbackCase& c = GetParam();
  // Three off-diagonal entries per column on average, cut to the places there are: for n = 3 that
  // is min(9, 6) = 6, a full matrix.
  Dense good = random_pattern(c.n, std::min(3 * c.n, c.n * (c.n - 1)), 100);
  Csc csc = compress(good);
  gb::GbLinSys sys = store_for(csc, false, 2);
  std::vector<double> singular = csc.values;
  // Sets the values of column 1 to zero but keeps its entries, so the values still fit the pattern
  // in sys.
  for (auto k = csc.starts[1]; k < csc.starts[2]; ++k) singular[static_cast<std::size_t>(k)] = 0.0;

  EXPECT_EQ(sys.factor_real(1, singular), 1);
  EXPECT_FALSE(sys.real_lu[1]);
  EXPECT_EQ(sys.factor_real(1, csc.values), 0);
  ASSERT_TRUE(sys.real_lu[1]);
  EXPECT_EQ(sys.real_lu[1]->is_sparse(), c.sparse);
  // Work on slot 1 must leave its neighbour untouched.
  EXPECT_FALSE(sys.real_lu[0]);
  expect_solves_like_dgesv(*sys.real_lu[1], good, 101);

  EXPECT_EQ(sys.factor_real(1, singular), 1);
  EXPECT_FALSE(sys.real_lu[1]) << "the old factorisation is dropped";
}

// Orders on both sides of the limit: 63 is the last dense one, 64 the first sparse one.
INSTANTIATE_TEST_SUITE_P(Orders, GbLinSysFallback,
                         ::testing::Values(FallbackCase{"dense_3", 3, false},
                                           FallbackCase{"dense_63", 63, false},
                                           FallbackCase{"sparse_64", 64, true},
                                           FallbackCase{"sparse_150", 150, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
