// Householder QR, column-pivoted QR, forming and applying Q, against LAPACK's residual ratios and
// reference LAPACK 3.11.
#include <quarbel_lapack/qr.hpp>

#include <gtest/gtest.h>

#include <cmath>

#include "support.hpp"

namespace {

using namespace quarbel_lapack;
using namespace lapack_test;

// Upper trapezoid of the factor (k x n).
Mat upper_part(const Mat& f, std::size_t k) {
  Mat r(k, f.n);
  for (std::size_t j = 0; j < f.n; ++j)
    for (std::size_t i = 0; i < k && i <= j; ++i) r(i, j) = f(i, j);
  return r;
}

// The m x k matrix Q from the reflectors of an m x n factorisation (k = min(m, n)).
Mat form_q(const Mat& f, const std::vector<double>& tau) {
  const std::size_t k = std::min(f.m, f.n);
  Mat q = block(f, 0, f.m, 0, k);
  EXPECT_EQ(qr::dorgqr_ref(f.m, k, k, q.a, q.ld, tau), 0);
  return q;
}

// ||A - Q*R||_1 / (m * ||A||_1 * eps).
double factor_ratio(const Mat& a, const Mat& q, const Mat& r) {
  const double an = norm1(a), rn = norm1(sub(a, multiply(q, r)));
  if (rn == 0.0) return 0.0;
  return an == 0.0 ? 1.0 / ulp : ((rn / static_cast<double>(std::max<std::size_t>(a.m, 1))) / an) / ulp;
}

TEST(DgeqrfRef, FactorisesConditionedMatricesOfAllShapes) {
  std::mt19937_64 rng(31);
  const auto& ref = ref_lapack::reference();
  for (const Kind& kind : matrix_kinds())
    for (std::size_t n : sizes())
      for (std::size_t m : {n, n + 5, n / 2}) {
        SCOPED_TRACE(testing::Message() << kind.name << " m " << m << " n " << n);
        const Mat a = conditioned_matrix(m, n, kind.cond, kind.scale, rng);
        const std::size_t k = std::min(m, n);
        Mat f = a;
        std::vector<double> tau(k);
        ASSERT_EQ(qr::dgeqrf_ref(m, n, f.a, f.ld, tau), 0);
        const Mat q = form_q(f, tau), r = upper_part(f, k);
        EXPECT_LT(orthogonality_ratio(q), threshold);
        EXPECT_LT(factor_ratio(a, q, r), threshold);
        // The reference chooses the same reflector signs: R agrees to rounding.
        Mat fr = a;
        std::vector<double> taur(std::max<std::size_t>(k, 1)), work(std::max<std::size_t>(64 * n, 1));
        int M = fi(m), N = fi(n), ld = fi(fr.ld), lwork = fi(work.size()), info = 0;
        ref.dgeqrf(&M, &N, fr.a.data(), &ld, taur.data(), work.data(), &lwork, &info);
        if (kind.cond == 2.0) {
          EXPECT_LT(relative_distance(r, upper_part(fr, k)), 1e-12);
        }
      }
}

TEST(DgeqrfRef, ZeroColumnsGiveIdentityReflectors) {
  std::mt19937_64 rng(35);
  for (std::size_t n : {1u, 4u, 13u, 50u}) {
    SCOPED_TRACE(n);
    const Mat a = conditioned_matrix(n + 2, n, 2.0, 1.0, rng, {0, n / 2});
    Mat f = a;
    std::vector<double> tau(n, 9.0);
    ASSERT_EQ(qr::dgeqrf_ref(n + 2, n, f.a, f.ld, tau), 0);
    EXPECT_EQ(tau[0], 0.0);
    EXPECT_EQ(f(0, 0), 0.0);
    const Mat q = form_q(f, tau);
    EXPECT_LT(orthogonality_ratio(q), threshold);
    EXPECT_LT(factor_ratio(a, q, upper_part(f, n)), threshold);
  }
}

TEST(DgeqrfRef, SingleRowAndEmptyMatrices) {
  std::vector<double> a = {3.0, -4.0, 5.0}, tau = {9.0};
  EXPECT_EQ(qr::dgeqrf_ref(1, 3, a, 1, tau), 0);
  EXPECT_EQ(a, (std::vector<double>{3.0, -4.0, 5.0}));
  EXPECT_EQ(tau[0], 0.0);
  std::vector<double> none;
  EXPECT_EQ(qr::dgeqrf_ref(0, 3, none, 1, none), 0);
  EXPECT_EQ(qr::dgeqrf_ref(3, 1, a, 2, tau), -4);
}

TEST(DormqrRef, AppliesQAndItsTransposeFromBothSides) {
  std::mt19937_64 rng(32);
  const std::size_t m = 9, n = 6;
  for (const char* side : {"L", "R", "l", ""})
    for (const char* trans : {"N", "T", "C", " ", ""}) {
      SCOPED_TRACE(testing::Message() << "side '" << side << "' trans '" << trans << "'");
      const bool left = *side == 'L' || *side == 'l', notrans = *trans == 'N';
      const std::size_t nq = left ? m : n, k = nq - 2;
      Mat f = random_matrix(nq, k, rng);
      std::vector<double> tau(k);
      ASSERT_EQ(qr::dgeqrf_ref(nq, k, f.a, f.ld, tau), 0);
      const Mat f0 = f;
      // The full nq x nq Q from the k reflectors.
      Mat q(nq, nq);
      for (std::size_t j = 0; j < k; ++j)
        for (std::size_t i = 0; i < nq; ++i) q(i, j) = f(i, j);
      ASSERT_EQ(qr::dorgqr_ref(nq, nq, k, q.a, q.ld, tau), 0);
      const Mat opq = notrans ? q : transpose(q);
      const Mat c = random_matrix(m, n, rng);
      Mat out = c;
      ASSERT_EQ(qr::dormqr_ref(side, trans, m, n, k, f.a, f.ld, tau, out.a, out.ld), 0);
      const Mat expect = left ? multiply(opq, c) : multiply(c, opq);
      EXPECT_LT(relative_distance(out, expect), 1e-14);
      EXPECT_EQ(f.a, f0.a);  // A is only read
      // Applying the opposite transposition restores C.
      ASSERT_EQ(qr::dormqr_ref(side, notrans ? "T" : "N", m, n, k, f.a, f.ld, tau, out.a, out.ld), 0);
      EXPECT_LT(relative_distance(out, c), 1e-14);
    }
}

TEST(DorgqrRef, NoReflectorsGiveTheUnitColumns) {
  std::vector<double> a(12, 5.0);
  EXPECT_EQ(qr::dorgqr_ref(4, 3, 0, a, 4, {}), 0);
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(a[i + 4 * j], i == j ? 1.0 : 0.0);
  EXPECT_EQ(qr::dorgqr_ref(3, 4, 0, a, 4, {}), -2);  // n > m
  EXPECT_EQ(qr::dorgqr_ref(4, 2, 3, a, 4, std::vector<double>(3)), -3);  // k > n
}

double pivoted_ratio(const Mat& a, const Mat& f, const std::vector<double>& tau,
                     const std::vector<std::int32_t>& jpvt) {
  Mat ap(a.m, a.n);
  for (std::size_t j = 0; j < a.n; ++j)
    for (std::size_t i = 0; i < a.m; ++i) ap(i, j) = a(i, jpvt[j] - 1);
  const std::size_t k = std::min(a.m, a.n);
  return factor_ratio(ap, form_q(f, tau), upper_part(f, k));
}

TEST(Dgeqp3Ref, PivotsByColumnNormLikeTheReference) {
  std::mt19937_64 rng(33);
  const auto& ref = ref_lapack::reference();
  for (const Kind& kind : matrix_kinds())
    for (std::size_t n : {0u, 1u, 2u, 3u, 8u, 20u, 37u, 50u, 100u})
      for (std::size_t m : {n, n + 4, n / 2}) {
        SCOPED_TRACE(testing::Message() << kind.name << " m " << m << " n " << n);
        const Mat a = conditioned_matrix(m, n, kind.cond, kind.scale, rng, {n / 3});
        Mat f = a;
        const std::size_t k = std::min(m, n);
        std::vector<std::int32_t> jpvt(n, 0);
        std::vector<double> tau(k);
        ASSERT_EQ(qr::dgeqp3_ref(m, n, f.a, f.ld, jpvt, tau), 0);
        EXPECT_LT(pivoted_ratio(a, f, tau, jpvt), threshold);
        for (std::size_t i = 1; i < k; ++i)  // pivoting orders |R(i,i)| decreasingly
          EXPECT_LE(std::fabs(f(i, i)), std::fabs(f(i - 1, i - 1)) * (1 + 1e-12));
        if (kind.cond == 2.0 && n <= 20 && m > 0) {
          Mat fr = a;
          std::vector<int> rj(std::max<std::size_t>(n, 1), 0);
          std::vector<double> taur(std::max<std::size_t>(k, 1)), work(64 * n + 64);
          int M = fi(m), N = fi(n), ld = fi(fr.ld), lwork = fi(work.size()), info = 0;
          ref.dgeqp3(&M, &N, fr.a.data(), &ld, rj.data(), taur.data(), work.data(), &lwork, &info);
          EXPECT_TRUE(std::equal(jpvt.begin(), jpvt.end(), rj.begin()));
        }
      }
}

TEST(Dgeqp3Ref, FixedColumnsAndTies) {
  // No rows: only jpvt is written, fixed columns first, each group in input order.
  std::vector<std::int32_t> jpvt = {0, 0, 7};
  std::vector<double> none;
  EXPECT_EQ(qr::dgeqp3_ref(0, 3, none, 1, jpvt, none), 0);
  EXPECT_EQ(jpvt, (std::vector<std::int32_t>{3, 1, 2}));
  // All fixed: no pivoting.
  std::mt19937_64 rng(34);
  Mat a = random_matrix(4, 3, rng);
  std::vector<std::int32_t> fixed = {1, 1, 1};
  std::vector<double> tau(3);
  EXPECT_EQ(qr::dgeqp3_ref(4, 3, a.a, a.ld, fixed, tau), 0);
  EXPECT_EQ(fixed, (std::vector<std::int32_t>{1, 2, 3}));
  // Two free columns of equal norm: the lower index is the pivot.
  std::vector<double> tie = {1.0, 0.0, 3.0, 4.0, 0.0, 5.0};
  std::vector<std::int32_t> free = {0, 0, 0};
  EXPECT_EQ(qr::dgeqp3_ref(2, 3, tie, 2, free, tau), 0);
  EXPECT_EQ(free[0], 2);
}

TEST(ScaleB, StepsWithoutOverflow) {
  struct Case {
    double cfrom, cto, in, out;
  };
  const Case cases[] = {
      {1.0, 2.0, 3.0, 6.0},
      {1e-300, 1e300, 1e-300, 1e300},
      {1e300, 1e-300, 1e300, 1e-300},
      {INFINITY, 1.0, 5.0, 0.0},
      {2.0, 0.0, 5.0, 0.0},
      {0x1p-1000, 0x1p1000, 0x1p-1000, 0x1p1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cfrom << " -> " << c.cto);
    std::vector<double> b = {c.in, c.in, 9.0};
    qr::scale_b(b, 3, 2, 1, c.cfrom, c.cto);
    EXPECT_NEAR(b[0], c.out, 1e-15 * std::fabs(c.out));
    EXPECT_EQ(b[1], b[0]);
    EXPECT_EQ(b[2], 9.0);
  }
}

}  // namespace
