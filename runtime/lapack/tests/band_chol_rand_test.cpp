// Band and tridiagonal solves, Cholesky and random vectors, against reference LAPACK 3.11.
#include <quarbel_lapack/band.hpp>
#include <quarbel_lapack/chol.hpp>
#include <quarbel_lapack/rand.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "support.hpp"

namespace {

using namespace quarbel_lapack;
using namespace lapack_test;

// A random band matrix (dense) with kl sub- and ku superdiagonals, diagonally weighted by dom.
Mat band_matrix(std::size_t n, std::size_t kl, std::size_t ku, double dom, std::mt19937_64& rng) {
  Mat a = random_matrix(n, n, rng);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      if (i > j + kl || j > i + ku) a(i, j) = 0.0;
      if (i == j) a(i, j) += dom;
    }
  return a;
}

Mat to_band(const Mat& a, std::size_t kl, std::size_t ku) {
  Mat ab(2 * kl + ku + 1, a.n);
  for (std::size_t j = 0; j < a.n; ++j)
    for (std::size_t i = (j > ku ? j - ku : 0); i < std::min(a.n, j + kl + 1); ++i)
      ab(kl + ku + i - j, j) = a(i, j);
  return ab;
}

TEST(Dgbsv, SolvesBandSystemsLikeTheReference) {
  std::mt19937_64 rng(21);
  const auto& ref = ref_lapack::reference();
  const std::array<std::pair<std::size_t, std::size_t>, 5> bands = {
      {{0, 0}, {1, 1}, {2, 0}, {0, 3}, {3, 2}}};
  for (std::size_t n : sizes())
    for (auto [kl, ku] : bands)
      for (double dom : {0.0, 4.0}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " kl " << kl << " ku " << ku);
        const Mat a = band_matrix(n, kl, ku, dom, rng);
        Mat ab = to_band(a, kl, ku), abr = ab;
        const std::size_t nrhs = 2;
        const Mat b = random_matrix(n, nrhs, rng);
        Mat x = b, xr = b;
        std::vector<std::int32_t> ipiv(n);
        const std::int32_t info = band::dgbsv(n, kl, ku, nrhs, ab.a, ab.ld, ipiv, x.a, x.ld);
        std::vector<int> rp(std::max<std::size_t>(n, 1));
        int N = fi(n), KL = fi(kl), KU = fi(ku), NR = fi(nrhs), ldab = fi(abr.ld),
            ldb = fi(xr.ld), rinfo = 0;
        ref.dgbsv(&N, &KL, &KU, &NR, abr.a.data(), &ldab, rp.data(), xr.a.data(), &ldb, &rinfo);
        ASSERT_EQ(info, rinfo);
        if (info != 0) continue;
        EXPECT_LT(solve_ratio(a, x, b), threshold);
        EXPECT_LT(relative_distance(x, xr), 1e-10);
        // ab holds the band part of the dense factors of the unpacked matrix.
        Mat dense = a;
        std::vector<int> dp(std::max<std::size_t>(n, 1));
        int dinfo = 0, ld = fi(dense.ld);
        ref.dgetrf2(&N, &N, dense.a.data(), &ld, dp.data(), &dinfo);
        for (std::size_t j = 0; j < n; ++j)
          for (std::size_t i = (j > kl + ku ? j - kl - ku : 0); i < std::min(n, j + kl + 1); ++i)
            EXPECT_EQ(ab(kl + ku + i - j, j), dense(i, j));
      }
}

TEST(Dgbsv, DiagonalBandAndZeroPivot) {
  std::vector<double> ab = {2.0, 4.0, 8.0};  // kl = ku = 0: one row, the diagonal
  std::vector<double> b = {2.0, 2.0, 2.0};
  std::vector<std::int32_t> ipiv(3);
  EXPECT_EQ(band::dgbsv(3, 0, 0, 1, ab, 1, ipiv, b, 3), 0);
  EXPECT_EQ(ab, (std::vector<double>{2.0, 4.0, 8.0}));
  EXPECT_EQ(b, (std::vector<double>{1.0, 0.5, 0.25}));
  ab = {2.0, 0.0, 8.0};
  b = {2.0, 2.0, 2.0};
  EXPECT_EQ(band::dgbsv(3, 0, 0, 1, ab, 1, ipiv, b, 3), 2);
  EXPECT_EQ(b, (std::vector<double>{2.0, 2.0, 2.0}));
}

TEST(Dgbsv, ArgumentChecks) {
  std::vector<double> ab(12, 1.0), b(3, 1.0);
  std::vector<std::int32_t> ipiv(3);
  EXPECT_EQ(band::dgbsv(3, 1, 1, 1, ab, 3, ipiv, b, 3), -6);  // needs 2*kl + ku + 1 = 4
  EXPECT_EQ(band::dgbsv(3, 1, 1, 1, ab, 4, ipiv, b, 2), -9);
  EXPECT_EQ(band::dgbsv(3, 1, 1, 1, std::span(ab).first(11), 4, ipiv, b, 3), -5);
  EXPECT_EQ(band::dgbsv(3, 1, 1, 1, ab, 4, std::span(ipiv).first(2), b, 3), -7);
  EXPECT_EQ(band::dgbsv(3, SIZE_MAX / 2, 1, 1, ab, 4, ipiv, b, 3), -6);  // no overflow
  EXPECT_EQ(ab, std::vector<double>(12, 1.0));
}

TEST(Dgtsv, MatchesTheReferenceEliminationBitForBit) {
  std::mt19937_64 rng(22);
  const auto& ref = ref_lapack::reference();
  for (std::size_t n : sizes())
    for (double dom : {0.0, 3.0}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " dom " << dom);
      const std::size_t off = n ? n - 1 : 0, nrhs = 3;
      Mat dl = random_matrix(off, 1, rng), d = random_matrix(n, 1, rng),
          du = random_matrix(off, 1, rng);
      for (std::size_t i = 0; i < n; ++i) d(i, 0) += dom;
      Mat a(n, n);
      for (std::size_t i = 0; i < n; ++i) a(i, i) = d(i, 0);
      for (std::size_t i = 0; i < off; ++i) {
        a(i + 1, i) = dl(i, 0);
        a(i, i + 1) = du(i, 0);
      }
      const Mat b = random_matrix(n, nrhs, rng);
      Mat x = b, xr = b, dlr = dl, dr = d, dur = du;
      const std::int32_t info = band::dgtsv(n, nrhs, std::span(dl.a).first(off),
                                            std::span(d.a).first(n), std::span(du.a).first(off),
                                            x.a, x.ld);
      int N = fi(n), NR = fi(nrhs), ldb = fi(xr.ld), rinfo = 0;
      ref.dgtsv(&N, &NR, dlr.a.data(), dr.a.data(), dur.a.data(), xr.a.data(), &ldb, &rinfo);
      ASSERT_EQ(info, rinfo);
      EXPECT_EQ(x.a, xr.a);
      EXPECT_EQ(d.a, dr.a);
      EXPECT_EQ(du.a, dur.a);
      EXPECT_LT(solve_ratio(a, x, b), threshold);
    }
}

TEST(Dgtsv, PartExamples) {
  std::vector<double> dl = {2.0}, d = {1.0, 1.0}, du = {3.0}, b = {1.0, 1.0};
  EXPECT_EQ(band::dgtsv(2, 1, dl, d, du, b, 2), 0);
  EXPECT_EQ(dl[0], 0.5);  // rows interchanged, fact = d[0]/dl[0]
  // [[1, 3], [2, 1]] x = (1, 1): x = (0.4, 0.2).
  EXPECT_DOUBLE_EQ(b[0], 0.4);
  EXPECT_DOUBLE_EQ(b[1], 0.2);
  std::vector<double> d1 = {0.0}, b1 = {5.0};
  EXPECT_EQ(band::dgtsv(1, 1, {}, d1, {}, b1, 1), 1);
  EXPECT_EQ(b1[0], 5.0);
  std::vector<double> dl0 = {0.0, 1.0}, d0 = {0.0, 1.0, 1.0}, du0 = {1.0, 1.0}, b0 = {1, 1, 1};
  EXPECT_EQ(band::dgtsv(3, 1, dl0, d0, du0, b0, 3), 1);
  std::vector<double> dlx = {1.0}, dx = {1.0}, dux = {1.0};
  EXPECT_EQ(band::dgtsv(2, 1, dlx, dx, dux, b0, 3), -4);
  EXPECT_EQ(band::dgtsv(2, 1, dlx, d, dux, b0, 1), -7);
}

double cholesky_ratio(const Mat& a, const Mat& f, bool upper) {
  const std::size_t n = a.n;
  Mat t(n, n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i)
      if (upper ? i <= j : i >= j) t(i, j) = f(i, j);
  const Mat prod = upper ? multiply(transpose(t), t) : multiply(t, transpose(t));
  if (n == 0) return 0.0;
  return ((norm1(sub(prod, a)) / static_cast<double>(n)) / norm1(a)) / ulp;
}

TEST(DpotrfRef, FactorisesAndSolvesPositiveDefiniteMatrices) {
  std::mt19937_64 rng(23);
  const auto& ref = ref_lapack::reference();
  for (const Kind& kind : matrix_kinds())
    for (std::size_t n : sizes()) {
      // A = Q*diag*Q^T, symmetric positive definite with the given condition number.
      const Mat q = random_orthonormal(n, n, rng);
      std::vector<double> sig(n);
      for (std::size_t l = 0; l < n; ++l)
        sig[l] = n == 1 ? 1.0 : std::pow(kind.cond, -double(l) / double(n - 1));
      Mat a(n, n);
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j; i < n; ++i) {
          double s = 0.0;
          for (std::size_t l = 0; l < n; ++l) s += q(i, l) * sig[l] * q(j, l);
          a(i, j) = a(j, i) = s * kind.scale;
        }
      for (const char* uplo : {"U", "L", "u", ""}) {
        SCOPED_TRACE(testing::Message() << kind.name << " n " << n << " uplo '" << uplo << "'");
        Mat f = a;
        const bool upper = *uplo == 'U' || *uplo == 'u';
        const std::int32_t info = chol::dpotrf_ref(uplo, n, f.a, f.ld);
        Mat fr = a;
        int N = fi(n), ld = fi(fr.ld), rinfo = 0;
        const char u = upper ? 'U' : 'L';
        ref.dpotrf(&u, &N, fr.a.data(), &ld, &rinfo, 1);
        ASSERT_EQ(info, rinfo);
        if (info != 0) continue;  // 0.1/eps may lose definiteness to rounding in both
        EXPECT_LT(cholesky_ratio(a, f, upper), threshold);
        const Mat b = random_matrix(n, 2, rng);
        Mat x = b;
        EXPECT_EQ(chol::dpotrs_ref(uplo, n, 2, f.a, f.ld, x.a, x.ld), 0);
        EXPECT_LT(solve_ratio(a, x, b), threshold);
      }
    }
}

TEST(DpotrfRef, PartExamples) {
  std::vector<double> a = {4, 2, 2, 3};
  EXPECT_EQ(chol::dpotrf_ref("U", 2, a, 2), 0);
  EXPECT_EQ(a[0], 2.0);
  EXPECT_EQ(a[2], 1.0);
  EXPECT_EQ(a[3], std::sqrt(2.0));
  EXPECT_EQ(a[1], 2.0);  // the other triangle is not touched
  a = {4, 2, 2, 3};
  EXPECT_EQ(chol::dpotrf_ref("", 2, a, 2), 0);  // empty uplo: lower
  EXPECT_EQ(a[1], 1.0);
  EXPECT_EQ(a[2], 2.0);
  a = {1, 2, 2, 1};
  EXPECT_EQ(chol::dpotrf_ref("U", 2, a, 2), 2);
  EXPECT_EQ(a[3], -3.0);
  a = {std::nan(""), 0, 0, 1};
  EXPECT_EQ(chol::dpotrf_ref("L", 2, a, 2), 1);
  EXPECT_EQ(chol::dpotrf_ref("L", 2, a, 1), -4);
  EXPECT_EQ(chol::dpotrs_ref("L", 2, 1, a, 2, a, 1), -7);
}

TEST(Dlaruv, IsBitEqualToTheReference) {
  const auto& ref = ref_lapack::reference();
  const std::array<std::array<int, 4>, 4> seeds = {
      {{0, 0, 0, 1}, {1, 2, 3, 5}, {4095, 4095, 4095, 4095}, {17, 900, 2048, 3001}}};
  for (const auto& s0 : seeds)
    for (std::size_t count : {1u, 2u, 64u, 127u, 128u}) {
      SCOPED_TRACE(testing::Message() << s0[0] << "," << s0[3] << " count " << count);
      std::array<std::int32_t, 4> seed = s0;
      std::array<int, 4> rseed = s0;
      std::vector<double> x(count), xr(count);
      rand::dlaruv(seed, x, count);
      const int n = fi(count);
      ref.dlaruv(rseed.data(), &n, xr.data());
      EXPECT_EQ(x, xr);
      EXPECT_EQ(std::vector<int>(seed.begin(), seed.end()),
                std::vector<int>(rseed.begin(), rseed.end()));
    }
  std::array<std::int32_t, 4> seed = {0, 0, 0, 1};
  std::vector<double> x(200, -1.0);
  rand::dlaruv(seed, x, 200);  // at most 128 numbers
  EXPECT_EQ(x[0], 33952834046453.0 * 0x1p-48);
  EXPECT_EQ(x[128], -1.0);
  // The seed holds the last number's 48-bit integer.
  const double last = ((seed[0] * 4096.0 + seed[1]) * 4096.0 + seed[2]) * 4096.0 + seed[3];
  EXPECT_EQ(x[127], last * 0x1p-48);
}

TEST(Dlarnv, IsBitEqualToTheReferenceForEveryDistribution) {
  const auto& ref = ref_lapack::reference();
  for (int idist : {1, 2, 3, 4, 0})
    for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 128u, 129u, 200u, 1000u}) {
      SCOPED_TRACE(testing::Message() << "idist " << idist << " n " << n);
      std::array<std::int32_t, 4> seed = {11, 22, 33, 45};
      std::array<int, 4> rseed = {11, 22, 33, 45};
      std::vector<double> x(n, 7.0), xr(n, 7.0);
      rand::dlarnv(idist, seed, x);
      const int N = fi(n);
      ref.dlarnv(&idist, rseed.data(), &N, xr.data());
      EXPECT_EQ(x, xr);
      EXPECT_EQ(std::vector<int>(seed.begin(), seed.end()),
                std::vector<int>(rseed.begin(), rseed.end()));
    }
}

TEST(Dlarnv, NormalDrawsTwiceAsManyUniformNumbers) {
  // n = 65 normal numbers take 128 + 2 uniform draws from the generator.
  std::array<std::int32_t, 4> a = {1, 2, 3, 5}, b = {1, 2, 3, 5};
  std::vector<double> x(65), u(128);
  rand::dlarnv(3, a, x);
  rand::dlaruv(b, u, 128);
  rand::dlaruv(b, u, 2);
  EXPECT_EQ(a, b);
}

}  // namespace

TEST(Dlarnv, NoNumbersLeaveTheSeedAsPassed) {
  // With nothing to draw the routine returns at once, as the reference does: limbs outside
  // 0 .. 4095 are not reduced.
  const auto& ref = ref_lapack::reference();
  for (int idist : {1, 2, 3, 9}) {
    SCOPED_TRACE(testing::Message() << "idist " << idist);
    std::array<std::int32_t, 4> seed = {5000, -3, 4097, 8193};
    std::array<int, 4> rseed = {5000, -3, 4097, 8193};
    std::vector<double> x;
    rand::dlarnv(idist, seed, x);
    const int n = 0;
    ref.dlarnv(&idist, rseed.data(), &n, nullptr);
    EXPECT_EQ(std::vector<int>(seed.begin(), seed.end()),
              std::vector<int>(rseed.begin(), rseed.end()));
    EXPECT_EQ(seed[0], 5000);
  }
}
