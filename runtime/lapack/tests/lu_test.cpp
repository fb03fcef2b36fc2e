// LU factorisation, solve, inverse, condition number, expert driver and norms, against reference
// LAPACK 3.11 (loaded with dlmopen) and LAPACK's normalised residual ratios.
#include <quarbel_lapack/lu.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "support.hpp"

namespace {

using namespace quarbel_lapack;
using namespace lapack_test;

const double nan = std::nan("");

// ||L*U - P*A||_1 / (n * ||A||_1 * eps) for the factors of an m x n matrix.
double lu_ratio(const Mat& a, const Mat& lu, const std::vector<std::int32_t>& ipiv) {
  const std::size_t m = a.m, n = a.n, k = std::min(m, n);
  // The factors share one array: L is m x k with a unit diagonal that is not stored, U is k x n.
  // They are unpacked so that their product can be formed directly.
  Mat l(m, k), u(k, n);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < m; ++i) l(i, j) = i == j ? 1.0 : (i > j ? lu(i, j) : 0.0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < k && i <= j; ++i) u(i, j) = lu(i, j);
  Mat pa = a;
  // ipiv is a list of 1-based row swaps, not a permutation, so the swaps must be replayed in
  // ascending order. For {2, 2, 3} rows 0 and 1 change places and the other two steps swap a row
  // with itself.
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < n; ++j) std::swap(pa(i, j), pa(ipiv[i] - 1, j));
  const double an = norm1(a), rn = norm1(sub(multiply(l, u), pa));
  if (rn == 0.0) return 0.0;
  // A zero A with a nonzero residual gives the huge value 1/ulp instead of a division by zero.
  // Dividing step by step keeps n * ||A||_1 from overflowing for large scales.
  return an == 0.0 ? 1.0 / ulp : ((rn / static_cast<double>(n)) / an) / ulp;
}

struct RefLu {
  Mat lu;
  std::vector<int> ipiv;
  int info = 0;
};

// Factorises a copy of A with either the recursive dgetrf2 or the blocked dgetrf. Both give valid
// factors, but their rounding can differ, so the bitwise comparisons in these tests ask for the
// recursive one. ipiv has at least one entry even for an empty matrix.
RefLu reference_lu(const Mat& a, bool recursive) {
  RefLu r{a, std::vector<int>(std::max<std::size_t>(std::min(a.m, a.n), 1)), 0};
  const int m = fi(a.m), n = fi(a.n), lda = fi(a.ld);
  if (recursive) ref_lapack::reference().dgetrf2(&m, &n, r.lu.a.data(), &lda, r.ipiv.data(), &r.info);
  else ref_lapack::reference().dgetrf(&m, &n, r.lu.a.data(), &lda, r.ipiv.data(), &r.info);
  return r;
}

TEST(Dgetrf2, MatchesReferenceOnConditionedMatricesOfAllSizes) {
  std::mt19937_64 rng(11);
  for (const Kind& kind : matrix_kinds())
    for (std::size_t n : sizes())
      for (std::size_t m : {n, n + 3, n / 2}) {
        SCOPED_TRACE(testing::Message() << kind.name << " m " << m << " n " << n);
        const Mat a = conditioned_matrix(m, n, kind.cond, kind.scale, rng);
        Mat lu = a;
        std::vector<std::int32_t> ipiv(std::min(m, n));
        const std::int32_t info = lu::dgetrf2(m, n, lu.a, 0, lu.ld, ipiv);
        ASSERT_EQ(info, 0);
        EXPECT_LT(lu_ratio(a, lu, ipiv), threshold);
        // The recursive reference follows the same operations: factors agree bit for bit.
        const RefLu r2 = reference_lu(a, true);
        EXPECT_EQ(r2.info, info);
        // The comparison runs over the length of our ipiv, because the reference's vector has one
        // padding entry when min(m, n) is 0.
        EXPECT_TRUE(std::equal(ipiv.begin(), ipiv.end(), r2.ipiv.begin()));
        EXPECT_EQ(lu.a, r2.lu.a);
        // The blocked reference chooses the same pivots on well-separated matrices.
        if (kind.cond == 2.0) {
          const RefLu r = reference_lu(a, false);
          EXPECT_TRUE(std::equal(ipiv.begin(), ipiv.end(), r.ipiv.begin()));
        }
      }
}

// A zero column gives an exactly zero pivot, but the factorisation has to go on and return usable
// factors. For n = 5 the second list clears columns 2 and 4, and info must name the first,
// 1-based: 3. For n = 2 both its entries are column 1.
TEST(Dgetrf2, ZeroColumnsReportTheFirstAndStillFactorise) {
  std::mt19937_64 rng(12);
  for (std::size_t n : {2u, 5u, 17u, 50u})
    for (const std::vector<std::size_t>& zero_cols :
         {std::vector<std::size_t>{0}, std::vector<std::size_t>{n / 2, n - 1}}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " first zero column " << zero_cols[0]);
      const Mat a = conditioned_matrix(n, n, 2.0, 1.0, rng, zero_cols);
      Mat lu = a;
      std::vector<std::int32_t> ipiv(n);
      const auto first = static_cast<std::int32_t>(zero_cols[0] + 1);
      EXPECT_EQ(lu::dgetrf2(n, n, lu.a, 0, lu.ld, ipiv), first);
      const RefLu r = reference_lu(a, true);
      EXPECT_EQ(r.info, first);
      EXPECT_EQ(lu.a, r.lu.a);  // the remaining columns are factorised all the same
      EXPECT_LT(lu_ratio(a, lu, ipiv), threshold);
    }
}

TEST(Dgetrf2, PartExampleThreeByThree) {
  // Rows (0, 1, 2), (1, 0, 0), (0, 0, 1).
  std::vector<double> a = {0, 1, 0, 1, 0, 0, 2, 0, 1};
  const std::vector<double> a0 = a;
  std::vector<std::int32_t> ipiv(3);
  ASSERT_EQ(lu::dgetrf2(3, 3, a, 0, 3, ipiv), 0);
  // Column 0 has its only nonzero in row 1, giving pivot 2. After the swap the rows are (1, 0, 0),
  // (0, 1, 2), (0, 0, 1), so the next two pivots stay on the diagonal, as 2 and 3.
  EXPECT_EQ(ipiv, (std::vector<std::int32_t>{2, 2, 3}));
  for (const char* trans : {"N", "T"}) {
    SCOPED_TRACE(trans);
    std::vector<double> b = {1.0, 2.0, 3.0};
    EXPECT_EQ(lu::dgetrs_ref(trans, 3, 1, a, 3, ipiv, b, 3), 0);
    const bool t = *trans == 'T';
    for (int i = 0; i < 3; ++i) {
      double s = 0.0;
      // The original matrix a0 is needed here because a now holds the factors. Storage is by
      // columns, so a0[i + 3 * j] is A(i, j), and swapping the indices reads the transpose. The
      // solutions are (2, -5, 3) for "N" and (2, 1, -1) for "T".
      for (int j = 0; j < 3; ++j) s += (t ? a0[j + 3 * i] : a0[i + 3 * j]) * b[j];
      EXPECT_DOUBLE_EQ(s, 1.0 + i);
    }
  }
}

TEST(Dgetrf2, SmallShapes) {
  // 1 x n: only ipiv[0] = 1 and the (0,0) test.
  std::vector<double> row = {0.0, 5.0, 6.0};
  std::vector<std::int32_t> ipiv(1, 99);
  // A single row leaves nothing to choose from, so the zero at (0, 0) is reported as info 1 even
  // though the row has larger entries further right.
  EXPECT_EQ(lu::dgetrf2(1, 3, row, 0, 1, ipiv), 1);
  EXPECT_EQ(ipiv[0], 1);
  EXPECT_EQ(row, (std::vector<double>{0.0, 5.0, 6.0}));
  // m x 1 with a tie picks the first largest entry.
  std::vector<double> col = {1.0, -3.0, 3.0};
  // -3 and 3 have the same magnitude. The earlier one wins, and the swap brings it to the top with
  // its sign.
  EXPECT_EQ(lu::dgetrf2(3, 1, col, 0, 3, ipiv), 0);
  EXPECT_EQ(ipiv[0], 2);
  EXPECT_EQ(col[0], -3.0);
  // A zero column: info 1, column and ipiv[0] = 1 left as they are.
  std::vector<double> zero = {0.0, 0.0};
  EXPECT_EQ(lu::dgetrf2(2, 1, zero, 0, 2, ipiv), 1);
  EXPECT_EQ(ipiv[0], 1);
  // A NaN never becomes the pivot.
  std::vector<double> withnan = {1.0, nan, 2.0};
  // The largest magnitude among the ordinary numbers decides, so 2.0 in the third row is chosen
  // past the NaN, and info stays 0.
  EXPECT_EQ(lu::dgetrf2(3, 1, withnan, 0, 3, ipiv), 0);
  EXPECT_EQ(ipiv[0], 3);
  // m or n = 0 writes nothing.
  std::vector<std::int32_t> none;
  EXPECT_EQ(lu::dgetrf2(0, 3, {}, 0, 0, none), 0);
}

TEST(Dgetrf2, OffsetFactorisesOnlyTheSubBlock) {
  std::mt19937_64 rng(13);
  const Mat full = random_matrix(6, 6, rng);
  Mat a = full;
  std::vector<std::int32_t> ipiv(3);
  // The offset is a position in column-major storage: row 2 plus 2 columns of 6 entries gives
  // element (2, 2). The leading dimension is still that of the full matrix.
  const std::size_t offset = 2 + 2 * 6;
  ASSERT_EQ(lu::dgetrf2(3, 3, a.a, offset, 6, ipiv), 0);
  const Mat sub3 = block(full, 2, 3, 2, 3);
  const RefLu r = reference_lu(sub3, true);
  // Inside the block the result must equal the factors of a separate 3 x 3 copy; outside it each
  // entry must keep its old value, which catches row swaps that run across the full width.
  for (std::size_t j = 0; j < 6; ++j)
    for (std::size_t i = 0; i < 6; ++i) {
      const bool inside = i >= 2 && i < 5 && j >= 2 && j < 5;
      EXPECT_EQ(a(i, j), inside ? r.lu(i - 2, j - 2) : full(i, j));
    }
}

TEST(DgetrsRef, SolvesBothTranspositionsLikeTheReference) {
  std::mt19937_64 rng(14);
  const auto& ref = ref_lapack::reference();
  for (const Kind& kind : matrix_kinds())
    for (std::size_t n : sizes())
      for (const char* trans : {"N", "T", "c", ""}) {
        SCOPED_TRACE(testing::Message() << kind.name << " n " << n << " trans '" << trans << "'");
        const Mat a = conditioned_matrix(n, n, kind.cond, kind.scale, rng);
        Mat lu = a;
        std::vector<std::int32_t> ipiv(n);
        ASSERT_EQ(lu::dgetrf2(n, n, lu.a, 0, lu.ld, ipiv), 0);
        const std::size_t nrhs = 3;
        const Mat b = random_matrix(n, nrhs, rng);
        Mat x = b;
        EXPECT_EQ(lu::dgetrs_ref(trans, n, nrhs, lu.a, lu.ld, ipiv, x.a, x.ld), 0);
        // Of the four spellings only "N" solves with A itself; "T", "c" and the empty string all
        // mean the transpose.
        const bool t = *trans != 'N';
        EXPECT_LT(solve_ratio(t ? transpose(a) : a, x, b), threshold);
        Mat xr = b;
        const int N = fi(n), NR = fi(nrhs), ld = fi(lu.ld), ldb = fi(xr.ld);
        int info = 0;
        const char tc = t ? 'T' : 'N';
        // The reference gets our factors and our pivots, so the bitwise comparison below tests the
        // solve alone and cannot fail because of a different factorisation.
        ref.dgetrs(&tc, &N, &NR, lu.a.data(), &ld, ipiv.data(), xr.a.data(), &ldb, &info, 1);
        EXPECT_EQ(x.a, xr.a);
      }
}

TEST(DgetrsRef, EdgeCases) {
  // n = 1 keeps a zero right-hand side exactly zero even for a zero pivot.
  const std::vector<double> a = {0.0};
  const std::vector<std::int32_t> ipiv = {1};
  std::vector<double> b = {0.0, 2.0};
  // Plain division would turn the zero right-hand side into 0/0 = NaN. It must stay 0, while 2/0
  // in the second column still becomes infinite.
  EXPECT_EQ(lu::dgetrs_ref("N", 1, 2, a, 1, ipiv, b, 1), 0);
  EXPECT_EQ(b[0], 0.0);
  EXPECT_TRUE(std::isinf(b[1]));
  // A pivot beyond n is refused before anything is written.
  const std::vector<double> a2 = {1, 0, 0, 1};
  // Pivot 3 points past the last row of a 2 x 2 system and would swap outside B. The whole list
  // has to be checked before the first swap, as b2 must come back unchanged.
  const std::vector<std::int32_t> bad = {3, 2};
  std::vector<double> b2 = {1.0, 2.0};
  EXPECT_EQ(lu::dgetrs_ref("N", 2, 1, a2, 2, bad, b2, 2), -6);
  EXPECT_EQ(b2, (std::vector<double>{1.0, 2.0}));
}

// Inverse residual ||I - A*Ainv||_1 / (n * ||A||_1 * ||Ainv||_1 * eps).
double inverse_ratio(const Mat& a, const Mat& ainv) {
  Mat r = multiply(a, ainv);
  for (std::size_t i = 0; i < a.n; ++i) r(i, i) -= 1.0;
  // For n = 0 the divisions below would give 0/0, and the NaN would fail the threshold test.
  if (a.n == 0) return 0.0;
  return ((norm1(r) / static_cast<double>(a.n)) / norm1(a)) / norm1(ainv) / ulp;
}

TEST(DgetriRef, InvertsConditionedMatrices) {
  std::mt19937_64 rng(15);
  for (const Kind& kind : matrix_kinds())
    for (std::size_t n : {0u, 1u, 2u, 7u, 30u, 50u, 100u}) {
      SCOPED_TRACE(testing::Message() << kind.name << " n " << n);
      const Mat a = conditioned_matrix(n, n, kind.cond, kind.scale, rng);
      // inv goes through three states in the same storage: the matrix, its LU factors, then the
      // inverse. The factors and ipiv must come from the same dgetrf2 call.
      Mat inv = a;
      std::vector<std::int32_t> ipiv(n);
      ASSERT_EQ(lu::dgetrf2(n, n, inv.a, 0, inv.ld, ipiv), 0);
      ASSERT_EQ(lu::dgetri_ref(n, inv.a, inv.ld, ipiv), 0);
      EXPECT_LT(inverse_ratio(a, inv), threshold);
    }
}

TEST(DgetriRef, ZeroDiagonalIsRefusedWithAUnchanged) {
  std::vector<double> f = {2.0, 0.5, 1.0, 0.0};  // U(1,1) = 0
  const std::vector<double> f0 = f;
  const std::vector<std::int32_t> ipiv = {1, 2};
  // The code is the 1-based position of the zero on U's diagonal. Since f must stay as it was, the
  // diagonal has to be checked in full before the inversion begins to overwrite it.
  EXPECT_EQ(lu::dgetri_ref(2, f, 2, ipiv), 2);
  EXPECT_EQ(f, f0);
}

TEST(Dgecon, EqualsTheExactReciprocalCondition) {
  std::mt19937_64 rng(16);
  const auto& ref = ref_lapack::reference();
  for (const Kind& kind : matrix_kinds())
    for (std::size_t n : {1u, 3u, 10u, 40u})
      for (const char* norm : {"1", "O", "I"}) {
        SCOPED_TRACE(testing::Message() << kind.name << " n " << n << " norm " << norm);
        const Mat a = conditioned_matrix(n, n, kind.cond, kind.scale, rng);
        Mat lu = a;
        std::vector<std::int32_t> ipiv(n);
        ASSERT_EQ(lu::dgetrf2(n, n, lu.a, 0, lu.ld, ipiv), 0);
        // The norm has to be taken from the original matrix, in the same norm later passed to
        // dgecon, since lu no longer contains A.
        const double anorm = lu::dlange(norm, n, n, a.a, a.ld);
        const lu::InfoRcond r = lu::dgecon(norm, n, lu.a, lu.ld, anorm);
        EXPECT_EQ(r.info, 0);
        // Independent truth: 1/(||A|| * ||A^-1||) with A^-1 from reference dgetrf/dgetri.
        Mat inv = a;
        std::vector<int> rp(n);
        int N = fi(n), ld = fi(inv.ld), info = 0, lwork = fi(64 * n);
        std::vector<double> work(64 * n);
        ref.dgetrf(&N, &N, inv.a.data(), &ld, rp.data(), &info);
        ref.dgetri(&N, inv.a.data(), &ld, rp.data(), work.data(), &lwork, &info);
        const double expect = 1.0 / (anorm * lu::dlange(norm, n, n, inv.a, inv.ld));
        // LAPACK's own dgecon only estimates the norm of the inverse and can be off by a sizeable
        // factor. A relative tolerance of 1e-6 demands the actual value here.
        EXPECT_NEAR(r.rcond, expect, 1e-6 * expect);
      }
}

TEST(Dgecon, EdgeCases) {
  EXPECT_EQ(lu::dgecon("1", 0, {}, 1, 1.0).rcond, 1.0);
  const std::vector<double> eye = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(lu::dgecon("1", 3, eye, 3, 0.0).rcond, 0.0);
  // A negative norm is refused as argument 5 and comes with rcond 0, whereas a norm of 0 just
  // above is valid input and simply gives rcond 0.
  const lu::InfoRcond neg = lu::dgecon("1", 3, eye, 3, -1.0);
  EXPECT_EQ(neg.info, -5);
  EXPECT_EQ(neg.rcond, 0.0);
  for (const char* norm : {"M", "1", "I"}) EXPECT_EQ(lu::dgecon(norm, 3, eye, 3, 1.0).rcond, 1.0);
  // The Frobenius norm of the 3 x 3 identity is sqrt(3), and so is that of its inverse, which
  // makes the reciprocal condition 1/(sqrt(3) * sqrt(3)) = 1/3.
  EXPECT_DOUBLE_EQ(lu::dgecon("F", 3, eye, 3, std::sqrt(3.0)).rcond, 1.0 / 3.0);
  const std::vector<double> singular = {1, 0, 0, 0};
  EXPECT_EQ(lu::dgecon("1", 2, singular, 2, 1.0).rcond, 0.0);
}

TEST(Dgesvx, FactorisesSolvesAndBoundsTheError) {
  std::mt19937_64 rng(17);
  for (const Kind& kind : matrix_kinds())
    for (std::size_t n : {1u, 4u, 25u, 60u})
      for (const char* fact : {"N", "E", "F"})
        for (const char* trans : {"N", "T"}) {
          SCOPED_TRACE(testing::Message() << kind.name << " n " << n << " fact " << fact << trans);
          const Mat a = conditioned_matrix(n, n, kind.cond, kind.scale, rng);
          const std::size_t nrhs = 2;
          const Mat b = random_matrix(n, nrhs, rng);
          Mat af(n, n), x(n, nrhs);
          std::vector<std::int32_t> ipiv(n);
          // Only "F" expects the factors and pivots on entry. For "N" and "E" af and ipiv are
          // outputs, so they are passed in unprepared.
          if (*fact == 'F') {
            af = a;
            ASSERT_EQ(lu::dgetrf2(n, n, af.a, 0, af.ld, ipiv), 0);
          }
          std::vector<double> ferr(nrhs), berr(nrhs);
          const lu::InfoRcond r = lu::dgesvx(fact, trans, n, nrhs, a.a, a.ld, af.a, af.ld, ipiv, b.a,
                                         b.ld, x.a, x.ld, ferr, berr);
          // An rcond below 2^-53 gives info = n + 1. This is a warning, not a failure: x, ferr and
          // berr are still filled in, so the checks below run in that case too.
          EXPECT_EQ(r.info, r.rcond < 0x1p-53 ? static_cast<std::int32_t>(n + 1) : 0);
          const Mat opa = *trans == 'T' ? transpose(a) : a;
          EXPECT_LT(solve_ratio(opa, x, b), threshold);
          for (std::size_t j = 0; j < nrhs; ++j) {
            // Normwise backward error computed independently.
            double rmax = 0.0, tmax = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
              // Starting at -b and adding the products in ascending l matters, because berr is
              // compared with EXPECT_EQ and another summation order could round differently. This
              // r hides the InfoRcond r only inside the loop.
              double r = -b(k, j), t = 0.0;
              for (std::size_t l = 0; l < n; ++l) {
                r += opa(k, l) * x(l, j);
                t += std::fabs(opa(k, l) * x(l, j));
              }
              rmax = std::max(rmax, std::fabs(r));
              tmax = std::max(tmax, std::fabs(b(k, j)) + t);
            }
            // The largest residual and the largest denominator are taken over all rows separately,
            // so they may come from different rows. This differs from LAPACK's componentwise berr,
            // which takes the largest of the row-by-row ratios.
            EXPECT_EQ(berr[j], rmax / tmax);
            EXPECT_EQ(ferr[j], berr[j] / r.rcond);
            EXPECT_LT(berr[j], 1e-14);
          }
        }
}

TEST(Dgesvx, SingularAndIllConditionedMatrices) {
  const std::vector<double> singular = {1, 2, 2, 4};  // rows (1,2), (2,4)
  std::vector<double> af(4), x = {7, 7}, ferr = {7}, berr = {7};
  std::vector<std::int32_t> ipiv(2);
  const std::vector<double> b = {1, 1};
  const lu::InfoRcond s = lu::dgesvx("N", "N", 2, 1, singular, 2, af, 2, ipiv, b, 2, x, 2, ferr, berr);
  // Elimination with pivot row (2, 4) and multiplier 0.5 leaves U(1,1) = 2 - 0.5 * 4 = 0, exactly.
  // info names that position, and the 7s in x and ferr must survive because no solve takes place.
  EXPECT_EQ(s.info, 2);
  EXPECT_EQ(s.rcond, 0.0);
  EXPECT_EQ(x, (std::vector<double>{7, 7}));
  EXPECT_EQ(ferr[0], 7.0);
  const std::vector<double> ill = {1, 1, 1, 1 + 0x1p-52};
  const lu::InfoRcond i = lu::dgesvx("N", "N", 2, 1, ill, 2, af, 2, ipiv, b, 2, x, 2, ferr, berr);
  // Here U(1,1) is 2^-52. Both ||A|| and ||A^-1|| * 2^-52 are about 2, so rcond is close to 2^-54,
  // below the 2^-53 limit, and info becomes n + 1 = 3.
  EXPECT_EQ(i.info, 3);
  EXPECT_GT(i.rcond, 0.0);
  EXPECT_DOUBLE_EQ(x[0], 1.0);  // the solution is still delivered: (1, 0)
  // Adding 1 turns this into an absolute check. EXPECT_DOUBLE_EQ counts units in the last place,
  // which would reject even a tiny nonzero x[1] when compared with 0 directly.
  EXPECT_DOUBLE_EQ(x[1] + 1.0, 1.0);
}

TEST(Dgesvx, FactFUsesTheSuppliedFactorsAsTheyAre) {
  // Factors of another matrix M: the solution is M^-1 b, while berr measures against A.
  const std::vector<double> a = {4, 1, 1, 3}, m = {2, 0, 0, 5};
  std::vector<double> af = m, x(2), ferr(1), berr(1);
  std::vector<std::int32_t> ipiv = {1, 2};
  const std::vector<double> b = {2.0, 5.0};
  const lu::InfoRcond r = lu::dgesvx("F", "N", 2, 1, a, 2, af, 2, ipiv, b, 2, x, 2, ferr, berr);
  EXPECT_EQ(r.info, 0);
  EXPECT_EQ(x, (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(af, m);
  // The residual is (3, -1) and the row denominators are 2 + 5 = 7 and 5 + 4 = 9, so berr is 3/9.
  // A large berr does not change info, which stays 0.
  EXPECT_GT(berr[0], 0.1);  // A*x = (5, 4) is far from b
}

TEST(Lu, ThreadsOnDisjointArraysGiveTheSingleThreadResults) {
  std::mt19937_64 rng(19);
  constexpr int threads = 4;
  std::vector<Mat> inputs;
  for (int t = 0; t < threads; ++t) inputs.push_back(conditioned_matrix(60, 60, 100.0, 1.0, rng));
  // Each call works on its own copies and only reads the input matrix, so threads share nothing
  // writable unless the library itself keeps state between calls.
  auto solve = [](const Mat& a) {
    Mat lu = a;
    std::vector<std::int32_t> ipiv(a.n);
    lu::dgetrf2(a.n, a.n, lu.a, 0, lu.ld, ipiv);
    lu::dgetri_ref(a.n, lu.a, lu.ld, ipiv);
    return lu.a;
  };
  // together gets its full size before any thread starts. Each thread assigns only its own
  // element, and no reallocation can move the others.
  std::vector<std::vector<double>> alone, together(threads);
  for (const Mat& a : inputs) alone.push_back(solve(a));
  std::vector<std::thread> pool;
  // t is captured by value because the loop goes on changing it while the threads run. Five
  // repetitions make it likelier that the calls overlap.
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int rep = 0; rep < 5; ++rep) together[t] = solve(inputs[t]);
    });
  // All threads must have finished before together is read.
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(together[t], alone[t]);
}

TEST(Dlange, AgreesWithReferenceAndIgnoresNaN) {
  std::mt19937_64 rng(18);
  const auto& ref = ref_lapack::reference();
  for (std::size_t m : {0u, 1u, 5u, 33u})
    for (std::size_t n : {0u, 1u, 4u, 20u})
      for (const char* norm : {"M", "1", "O", "I", "F", "E", "m", "f"}) {
        SCOPED_TRACE(testing::Message() << m << "x" << n << " norm " << norm);
        const Mat a = random_matrix(m, n, rng);
        const int M = fi(m), N = fi(n), ld = fi(a.ld);
        // The reference uses this array only for the "I" norm, to add up the rows, so it needs m
        // entries.
        std::vector<double> work(std::max<std::size_t>(m, 1));
        const double expect = ref.dlange(norm, &M, &N, a.a.data(), &ld, work.data(), 1);
        // The tolerance is relative, about two rounding errors. For an empty matrix expect is 0
        // and the result must be exactly 0.
        EXPECT_NEAR(lu::dlange(norm, m, n, a.a, a.ld), expect, 4e-16 * expect);
      }
  const std::vector<double> a = {1.0, nan, -3.0, 2.0};
  // The rows are (1, -3) and (NaN, 2). Leaving out the NaN, the largest magnitude is 3, the column
  // sums are 1 and 5, and the row sums are 4 and 2.
  EXPECT_EQ(lu::dlange("M", 2, 2, a, 2), 3.0);
  EXPECT_EQ(lu::dlange("1", 2, 2, a, 2), 5.0);
  EXPECT_EQ(lu::dlange("I", 2, 2, a, 2), 4.0);
  const std::vector<double> b = {3.0, 4.0};
  // An unknown or empty norm name falls back to the Frobenius norm: sqrt(9 + 16) = 5. The one-norm
  // would be 7 and the largest entry 4.
  EXPECT_EQ(lu::dlange("X", 2, 1, b, 2), 5.0);
  EXPECT_EQ(lu::dlange("", 2, 1, b, 2), 5.0);
}

// Leading dimensions below the row count and views too short for the dimensions are refused
// with LAPACK's negative info for that argument; nothing is written.
TEST(ArgumentChecks, ShortLeadingDimensionsAndViewsAreRefused) {
  std::vector<double> a(9, 1.0), b(3, 1.0), x(3), ferr(1), berr(1), af(9);
  std::vector<std::int32_t> ipiv(3, 1);
  const std::vector<double> a0 = a;
  EXPECT_EQ(lu::dgetrf2(3, 3, a, 0, 2, ipiv), -4);
  // A 3 x 3 block with leading dimension 3 needs 9 elements. A view of 8 is too short, and so is
  // the full array once an offset of 1 is taken off. The offset has no LAPACK position of its own,
  // so both count against A, argument 3.
  EXPECT_EQ(lu::dgetrf2(3, 3, std::span(a).first(8), 0, 3, ipiv), -3);
  EXPECT_EQ(lu::dgetrf2(3, 3, a, 1, 3, ipiv), -3);
  EXPECT_EQ(lu::dgetrf2(3, 3, a, 0, 3, std::span(ipiv).first(2)), -5);
  EXPECT_EQ(lu::dgetrs_ref("N", 3, 1, a, 2, ipiv, b, 3), -5);
  EXPECT_EQ(lu::dgetrs_ref("N", 3, 1, a, 3, ipiv, b, 2), -8);
  // Two right-hand sides need 6 elements but b has 3, so the view itself is refused as argument 7,
  // not its leading dimension.
  EXPECT_EQ(lu::dgetrs_ref("N", 3, 2, a, 3, ipiv, b, 3), -7);
  EXPECT_EQ(lu::dgetri_ref(3, a, 2, ipiv), -3);
  EXPECT_EQ(lu::dgesv(3, 1, a, 2, ipiv, b, 3), -4);
  EXPECT_EQ(lu::dgesv(3, 1, a, 3, ipiv, b, 2), -7);
  EXPECT_EQ(lu::dgecon("1", 3, a, 2, 1.0).info, -4);
  EXPECT_EQ(lu::dgesvx("N", "N", 3, 1, a, 2, af, 3, ipiv, b, 3, x, 3, ferr, berr).info, -6);
  EXPECT_EQ(lu::dgesvx("N", "N", 3, 1, a, 3, af, 2, ipiv, b, 3, x, 3, ferr, berr).info, -8);
  // The positions follow LAPACK's dgesvx, which has three more arguments (EQUED, R and C) between
  // IPIV and B. That is why B counts as 13, its leading dimension as 14 and that of X as 16,
  // although this signature is shorter.
  EXPECT_EQ(lu::dgesvx("N", "N", 3, 1, a, 3, af, 3, ipiv, b, 2, x, 3, ferr, berr).info, -14);
  EXPECT_EQ(lu::dgesvx("N", "N", 3, 1, a, 3, af, 3, ipiv, b, 3, x, 2, ferr, berr).info, -16);
  EXPECT_EQ(lu::dgesvx("N", "N", 3, 2, a, 3, af, 3, ipiv, b, 3, x, 3, ferr, berr).info, -13);
  // dlange returns a plain double with no room for an info code, so a refused call is signalled by
  // NaN.
  EXPECT_TRUE(std::isnan(lu::dlange("1", 3, 3, a, 2)));
  EXPECT_EQ(a, a0);
  EXPECT_EQ(b, std::vector<double>(3, 1.0));
}

}  // namespace
