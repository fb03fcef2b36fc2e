// dgels, dgelsy, dgglse and the RZ pieces, against reference LAPACK 3.11 and LAPACK's
// least-squares residual ratios.
#include <quarbel_lapack/qr.hpp>
#include <quarbel_lapack/rz.hpp>

#include <gtest/gtest.h>

#include <cmath>

#include "support.hpp"

namespace {

using namespace quarbel_lapack;
using namespace lapack_test;

// Residual orthogonal to the range of op(A), relative to the backward error that a stable
// least-squares solver may leave: ||op(A)^T R||_1 / (max(m, n, nrhs) * ||op(A)||_1 *
// (||op(A)||_1 * ||X||_1 + ||R||_1) * eps) with R = B - op(A)*X.
double normal_equation_ratio(const Mat& opa, const Mat& x, const Mat& b) {
  // Both products need matching shapes: x must hold exactly opa.n rows, which is why callers cut
  // the solution block out of the larger B array first, and b must hold opa.m rows.
  const Mat r = sub(b, multiply(opa, x));
  const double an = norm1(opa), xn = norm1(x), rnorm = norm1(r);
  // The product formed is R^T*op(A), the transpose of op(A)^T*R. It has one row per right-hand
  // side and vanishes, up to rounding, when the residual is orthogonal to every column of op(A).
  const double rn = norm1(multiply(transpose(r), opa));
  // An exactly zero product returns here, so a zero or empty op(A) gives ratio 0 instead of 0/0,
  // whose NaN would fail every EXPECT_LT.
  if (rn == 0.0) return 0.0;
  const double scale = static_cast<double>(std::max({opa.m, opa.n, b.n}));
  // The divisions run one after another, so ||op(A)||_1 is never squared. For a matrix scaled near
  // 2^1000 that square would overflow.
  return ((rn / scale) / an) / (an * xn + rnorm) / ulp;
}

// Rows 0 .. rows-1 of B's solution block.
Mat solution(const Mat& b, std::size_t rows) { return block(b, 0, rows, 0, b.n); }

// Result of a reference solve: b carries the right-hand side in and the solution out, with max(m,
// n) rows. Only reference_gelsy sets rank; after reference_gels it is still 0.
struct RefLs {
  Mat b;
  int info = 0, rank = 0;
};

// Solves on copies, because reference dgels overwrites A with its factors and B with the solution.
// The first call, with lwork = -1, only asks for the best workspace size and returns it in q; the
// second does the work. The trailing 1 is the hidden length of the Fortran character argument.
RefLs reference_gels(const char* trans, const Mat& a, const Mat& b) {
  RefLs r{b};
  Mat ac = a;
  int M = fi(a.m), N = fi(a.n), NR = fi(b.n), lda = fi(ac.ld), ldb = fi(r.b.ld), lwork = -1;
  double q = 0.0;
  ref_lapack::reference().dgels(trans, &M, &N, &NR, ac.a.data(), &lda, r.b.a.data(), &ldb, &q,
                                &lwork, &r.info, 1);
  // The cast drops any fraction of the reported size, and the extra element makes up for it and
  // keeps the buffer non-empty.
  std::vector<double> work(static_cast<std::size_t>(q) + 1);
  lwork = fi(work.size());
  ref_lapack::reference().dgels(trans, &M, &N, &NR, ac.a.data(), &lda, r.b.a.data(), &ldb,
                                work.data(), &lwork, &r.info, 1);
  return r;
}

// Each n is paired with a square, a taller and a wider m; n = 10 gives m = 10, 17 and 5. Together
// with both values of trans, this makes op(A) overdetermined as well as underdetermined.
TEST(Dgels, SolvesOverAndUnderdeterminedSystemsLikeTheReference) {
  std::mt19937_64 rng(41);
  for (const Kind& kind : matrix_kinds())
    for (std::size_t n : sizes())
      for (std::size_t m : {n, n + 7, n / 2})
        for (const char* trans : {"N", "T"}) {
          SCOPED_TRACE(testing::Message() << kind.name << " m " << m << " n " << n << " " << trans);
          const Mat a = conditioned_matrix(m, n, kind.cond, kind.scale, rng);
          const bool t = *trans == 'T';
          const Mat opa = t ? transpose(a) : a;
          // B needs max(m, n) rows because it holds the right-hand side on entry and the solution
          // on return. With m = 5, n = 10 and "N", 5 rows go in and 10 come out.
          const std::size_t nrhs = 2, mx = std::max(m, n);
          Mat b(mx, nrhs);
          const Mat rhs = random_matrix(opa.m, nrhs, rng);
          for (std::size_t j = 0; j < nrhs; ++j)
            for (std::size_t i = 0; i < opa.m; ++i) b(i, j) = rhs(i, j);
          Mat x = b;
          const Mat a0 = a;
          ASSERT_EQ(qr::dgels(trans, m, n, nrhs, a.a, a.ld, x.a, x.ld), 0);
          // Unlike the reference, which leaves its factors in A, this dgels has to give A back bit
          // for bit.
          EXPECT_EQ(a.a, a0.a);
          const Mat xs = solution(x, opa.n);
          // With at least as many rows as columns the residual need not be small, only orthogonal
          // to the range of op(A). With fewer rows the system can be met exactly, so the plain
          // residual is tested. That residual does not show whether the solution has minimum norm;
          // the comparison with the reference below covers that.
          if (opa.m >= opa.n) {
            EXPECT_LT(normal_equation_ratio(opa, xs, rhs), threshold);
          } else {
            EXPECT_LT(solve_ratio(opa, xs, rhs), threshold);
          }
          const RefLs r = reference_gels(trans, a, b);
          ASSERT_EQ(r.info, 0);
          // The error in a solution grows with the condition number, so the tolerance loosens from
          // 1e-12 to 1e-6. From 1e10 upwards two stable solvers may differ visibly, and only the
          // residual ratio above is checked.
          if (kind.cond == 2.0) {
            EXPECT_LT(relative_distance(xs, solution(r.b, opa.n)), 1e-12);
          } else if (kind.cond < 1e10) {
            EXPECT_LT(relative_distance(xs, solution(r.b, opa.n)), 1e-6);
          }
        }
}

// With "T" the 5 x 3 matrix becomes a 3 x 5 system: the first 3 entries of b are the right-hand
// side and all 5 rows receive the solution. An empty string and a lower-case "c" must take the
// same path as "T", hence the exact comparison.
TEST(Dgels, TransposeOptionsAndDegenerateShapes) {
  std::mt19937_64 rng(42);
  const Mat a = random_matrix(5, 3, rng);
  const Mat b = random_matrix(5, 1, rng);
  Mat xt = b, xe = b, xc = b;
  ASSERT_EQ(qr::dgels("T", 5, 3, 1, a.a, a.ld, xt.a, xt.ld), 0);
  ASSERT_EQ(qr::dgels("", 5, 3, 1, a.a, a.ld, xe.a, xe.ld), 0);
  ASSERT_EQ(qr::dgels("c", 5, 3, 1, a.a, a.ld, xc.a, xc.ld), 0);
  EXPECT_EQ(xt.a, xe.a);
  EXPECT_EQ(xt.a, xc.a);
  // A zero column gives the first zero diagonal entry of R and leaves B as it was.
  Mat s = random_matrix(4, 4, rng);
  for (std::size_t i = 0; i < 4; ++i) s(i, 2) = 0.0;
  Mat bs = random_matrix(4, 1, rng), bs0 = bs;
  // Reflections keep a zero column exactly zero, so the test on R's diagonal involves no rounding.
  // Column index 2 is reported 1-based, as 3.
  EXPECT_EQ(qr::dgels("N", 4, 4, 1, s.a, s.ld, bs.a, bs.ld), 3);
  EXPECT_EQ(bs.a, bs0.a);
  // No columns after op: B unchanged; no rows: the first c rows of B become 0.
  std::vector<double> bb = {1.0, 2.0, 3.0};
  EXPECT_EQ(qr::dgels("N", 3, 0, 1, {}, 3, bb, 3), 0);
  EXPECT_EQ(bb, (std::vector<double>{1.0, 2.0, 3.0}));
  // With m = 0 a leading dimension of 0 is accepted for A. The minimum-norm solution of a system
  // without equations is zero, so all 3 rows are cleared.
  EXPECT_EQ(qr::dgels("N", 0, 3, 1, {}, 0, bb, 3), 0);
  EXPECT_EQ(bb, (std::vector<double>{0.0, 0.0, 0.0}));
  // Leading dimensions.
  EXPECT_EQ(qr::dgels("N", 5, 3, 1, a.a, 4, xt.a, 5), -6);
  // A fits here, but B has to hold the 5 solution rows, so its leading dimension of 3 is too small
  // although m is only 3. The code is the negated position of the argument in LAPACK's dgels: 6
  // for lda, 8 for ldb.
  EXPECT_EQ(qr::dgels("N", 3, 5, 1, a.a, 3, xt.a, 3), -8);
}

// A rank-r matrix of m x n: U*diag*V^T with r nonzero singular values.
Mat rank_deficient(std::size_t m, std::size_t n, std::size_t r, double scale, std::mt19937_64& rng) {
  // r must not exceed min(m, n), since neither factor can have more orthonormal columns than rows.
  Mat u = random_orthonormal(m, r, rng), v = random_orthonormal(n, r, rng);
  Mat a(m, n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < m; ++i) {
      double s = 0.0;
      // The nonzero singular values are 1, 2, ..., r times scale, so the largest is only r times
      // the smallest. For r = 60 the relative gap is 1/60, far above an rcond of 1e-8, and the
      // expected rank is beyond doubt.
      for (std::size_t l = 0; l < r; ++l) s += u(i, l) * (1.0 + double(l)) * v(j, l);
      // The scale is applied last, so the sum itself is formed at ordinary magnitude even when
      // scale is 2^-1000 or 2^1000.
      a(i, j) = s * scale;
    }
  return a;
}

// Solves on copies of A and B, with a workspace sized by a generous formula instead of a query. It
// returns both the solution and the rank that the reference settles on.
RefLs reference_gelsy(const Mat& a, const Mat& b, double rcond) {
  RefLs r{b};
  Mat ac = a;
  int M = fi(a.m), N = fi(a.n), NR = fi(b.n), lda = fi(ac.ld), ldb = fi(r.b.ld);
  // A zero entry marks a column as free to be pivoted; a nonzero one would make the reference move
  // that column to the front and keep it there.
  std::vector<int> jpvt(std::max<std::size_t>(a.n, 1), 0);
  std::vector<double> work(4 * (a.m + a.n + b.n) + 64 * (a.n + b.n + 1));
  int lwork = fi(work.size());
  ref_lapack::reference().dgelsy(&M, &N, &NR, ac.a.data(), &lda, r.b.a.data(), &ldb, jpvt.data(),
                                 &rcond, &r.rank, work.data(), &lwork, &r.info);
  return r;
}

TEST(Dgelsy, FindsTheRankAndTheMinimumNormSolution) {
  std::mt19937_64 rng(43);
  struct Shape {
    std::size_t m, n, r;
  };
  const Shape shapes[] = {{1, 1, 1}, {5, 5, 5}, {5, 5, 3}, {8, 5, 2}, {5, 8, 4}, {20, 20, 11},
                          {30, 17, 17}, {17, 30, 9}, {50, 50, 25}, {100, 60, 40}, {60, 100, 60}};
  // Squares of entries near 2^1000 overflow and those near 2^-1000 underflow, so a solver that
  // forms them without scaling would lose the rank or the solution.
  for (const Shape& s : shapes)
    for (double scale : {1.0, 0x1p-1000, 0x1p+1000}) {
      SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << " rank " << s.r << " scale " << scale);
      const Mat a = rank_deficient(s.m, s.n, s.r, scale, rng);
      const std::size_t nrhs = 3, mx = std::max(s.m, s.n);
      Mat b(mx, nrhs);
      const Mat rhs = random_matrix(s.m, nrhs, rng);
      for (std::size_t j = 0; j < nrhs; ++j)
        for (std::size_t i = 0; i < s.m; ++i) b(i, j) = rhs(i, j);
      Mat x = b;
      // The 5s stand for leftovers in the caller's array. Wherever several of them survived, the
      // permutation check below would meet a duplicate or a value out of range.
      std::vector<std::int32_t> jpvt(s.n, 5);
      const double rcond = 1e-8;
      const qr::RankInfo ri = qr::dgelsy(s.m, s.n, nrhs, a.a, a.ld, x.a, x.ld, jpvt, rcond);
      EXPECT_EQ(ri.info, 0);
      EXPECT_EQ(ri.rank, s.r);
      const RefLs r = reference_gelsy(a, b, rcond);
      EXPECT_EQ(static_cast<int>(ri.rank), r.rank);
      // The minimum-norm least-squares solution is unique even when A is rank-deficient, so the
      // two results can be compared directly.
      EXPECT_LT(relative_distance(solution(x, s.n), solution(r.b, s.n)), 1e-9);
      std::vector<bool> seen(s.n, false);  // jpvt is a permutation
      // Entries are 1-based. The ASSERTs leave the test before seen could be indexed out of range,
      // and n in-range entries without a duplicate must name each column once.
      for (std::int32_t p : jpvt) {
        ASSERT_GE(p, 1);
        ASSERT_LE(p, static_cast<std::int32_t>(s.n));
        EXPECT_FALSE(seen[p - 1]);
        seen[p - 1] = true;
      }
    }
}

TEST(Dgelsy, ScalesHugeRightHandSidesAndSolvesFullRank) {
  std::mt19937_64 rng(44);
  const Mat a = conditioned_matrix(6, 4, 10.0, 1.0, rng);
  Mat b(6, 1);
  const Mat rhs = random_matrix(6, 1, rng);
  for (std::size_t i = 0; i < 6; ++i) b(i, 0) = rhs(i, 0);
  Mat big = b;
  // Multiplying by a power of two changes only the exponent, so big is exactly 2^1000 times b. The
  // solution is linear in B and must scale by the same factor.
  for (double& v : big.a) v *= 0x1p1000;
  Mat x = b;
  std::vector<std::int32_t> jpvt(4);
  EXPECT_EQ(qr::dgelsy(6, 4, 1, a.a, a.ld, x.a, x.ld, jpvt, 0.0).rank, 4u);
  EXPECT_EQ(qr::dgelsy(6, 4, 1, a.a, a.ld, big.a, big.ld, jpvt, 0.0).rank, 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(big(i, 0) * 0x1p-1000, x(i, 0), 1e-13);
  // A has full column rank, so the least-squares solution is unique and dgelsy must agree with
  // dgels to rounding.
  Mat ls = b;
  ASSERT_EQ(qr::dgels("N", 6, 4, 1, a.a, a.ld, ls.a, ls.ld), 0);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(x(i, 0), ls(i, 0), 1e-13);
}

TEST(Dgelsy, ZeroRcondKeepsTheFullRank) {
  std::mt19937_64 rng(50);
  const Mat a = conditioned_matrix(7, 5, 1e6, 1.0, rng);
  Mat b = random_matrix(7, 1, rng);
  std::vector<std::int32_t> jpvt(5);
  EXPECT_EQ(qr::dgelsy(7, 5, 1, a.a, a.ld, b.a, b.ld, jpvt, 0.0).rank, 5u);
  // The same matrix counts as rank-deficient against a threshold above 1/cond.
  Mat b2 = random_matrix(7, 1, rng);
  // With condition number 1e6 the smallest singular value is about 1e-6 of the largest, below the
  // 1e-3 cut. How many others fall below it is left open, so only rank < 5 is required.
  EXPECT_LT(qr::dgelsy(7, 5, 1, a.a, a.ld, b2.a, b2.ld, jpvt, 1e-3).rank, 5u);
}

TEST(Dgelsy, ZeroMatrixAndEmptyProblems) {
  std::vector<double> a(6, 0.0), b = {1, 2, 3}, b0 = b;
  std::vector<std::int32_t> jpvt = {4, 4};
  // A zero matrix has rank 0 and the minimum-norm solution 0. jpvt comes back as zeros here, not
  // as a permutation.
  qr::RankInfo r = qr::dgelsy(3, 2, 1, a, 3, b, 3, jpvt, 1e-8);
  EXPECT_EQ(r.rank, 0u);
  EXPECT_EQ(b, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(jpvt, (std::vector<std::int32_t>{0, 0}));
  b = b0;
  jpvt = {4, 4};
  // Without right-hand sides B must stay as it was, but jpvt is still cleared.
  r = qr::dgelsy(3, 2, 0, a, 3, b, 3, jpvt, 1e-8);
  EXPECT_EQ(r.rank, 0u);
  EXPECT_EQ(b, b0);
  EXPECT_EQ(jpvt, (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(qr::dgelsy(3, 2, 1, a, 2, b, 3, jpvt, 1e-8).info, -5);
  // For n = 4 both jpvt and ldb are too small. The leading dimension is the one reported: ldb = 3
  // is below max(3, 4).
  EXPECT_EQ(qr::dgelsy(3, 4, 1, std::vector<double>(12), 3, b, 3, jpvt, 1e-8).info, -7);
}

struct RefLse {
  std::vector<double> x;
  int info = 0;
};

// c and d come by value because dgglse overwrites them. They and x are padded to at least one
// element, so the reference gets a usable pointer when m, p or n is 0; x is cut back to n at the
// end.
RefLse reference_gglse(const Mat& a, const Mat& b, std::vector<double> c, std::vector<double> d) {
  RefLse r{std::vector<double>(std::max<std::size_t>(a.n, 1))};
  Mat ac = a, bc = b;
  int M = fi(a.m), N = fi(a.n), P = fi(b.m), lda = fi(ac.ld), ldb = fi(bc.ld);
  std::vector<double> work(64 * (a.m + a.n + b.m) + 64);
  int lwork = fi(work.size());
  c.resize(std::max<std::size_t>(c.size(), 1));
  d.resize(std::max<std::size_t>(d.size(), 1));
  ref_lapack::reference().dgglse(&M, &N, &P, ac.a.data(), &lda, bc.a.data(), &ldb, c.data(),
                                 d.data(), r.x.data(), work.data(), &lwork, &r.info);
  r.x.resize(a.n);
  return r;
}

// Minimises ||c - A*x|| subject to B*x = d. Every shape satisfies p <= n <= m + p, the range
// dgglse accepts; {3, 5, 2} sits on the upper limit and {4, 4, 4} on the lower one.
TEST(Dgglse, SolvesConstrainedLeastSquaresLikeTheReference) {
  std::mt19937_64 rng(45);
  struct Shape {
    std::size_t m, n, p;
  };
  const Shape shapes[] = {{4, 3, 0}, {4, 4, 4}, {5, 4, 2}, {3, 5, 2}, {10, 6, 3},
                          {20, 20, 5}, {8, 30, 25}, {50, 40, 10}, {0, 3, 3}};
  for (const Shape& s : shapes)
    for (const Kind& kind : matrix_kinds()) {
      SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << " p " << s.p << " " << kind.name);
      // Condition numbers of 1e10 and more are replaced by 10, so that the solution can still be
      // compared with the reference to 1e-8.
      const Mat a = conditioned_matrix(s.m, s.n, kind.cond < 1e10 ? kind.cond : 10.0, kind.scale, rng);
      const Mat b = conditioned_matrix(s.p, s.n, 3.0, 1.0, rng);
      const Mat cm = random_matrix(s.m, 1, rng), dm = random_matrix(s.p, 1, rng);
      std::vector<double> c(cm.a.begin(), cm.a.begin() + s.m), d(dm.a.begin(), dm.a.begin() + s.p);
      const std::vector<double> c0 = c, d0 = d;
      std::vector<double> x(s.n, 0.0);
      ASSERT_EQ(qr::dgglse(s.m, s.n, s.p, a.a, a.ld, b.a, b.ld, c, d, x), 0);
      // c and d must survive the call, and the same two vectors are then handed to the reference.
      EXPECT_EQ(c, c0);
      EXPECT_EQ(d, d0);
      const RefLse r = reference_gglse(a, b, c, d);
      ASSERT_EQ(r.info, 0);
      Mat xm(s.n, 1), xr(s.n, 1);
      for (std::size_t i = 0; i < s.n; ++i) {
        xm(i, 0) = x[i];
        xr(i, 0) = r.x[i];
      }
      EXPECT_LT(relative_distance(xm, xr), kind.cond == 2.0 ? 1e-12 : 1e-8);
      // The constraint holds to rounding: ||B*x - d|| / (||B|| * ||x|| * eps).
      Mat dmat(s.p, 1);
      for (std::size_t i = 0; i < s.p; ++i) dmat(i, 0) = d[i];
      EXPECT_LT(solve_ratio(b, xm, dmat), threshold);
    }
}

TEST(Dgglse, SizeCodesAndRankDeficiency) {
  std::mt19937_64 rng(46);
  const Mat a = random_matrix(4, 3, rng);
  Mat b = random_matrix(2, 3, rng);
  const std::vector<double> c = {1, 2, 3, 4}, d = {1, 2};
  // The 7s show whether a refused or failed call has written to x.
  std::vector<double> x = {7, 7, 7};
  EXPECT_EQ(qr::dgglse(4, 3, 4, a.a, a.ld, std::vector<double>(12), 4, c,
                       std::vector<double>(4), x), -1);  // p > n
  std::vector<double> x4(4);
  EXPECT_EQ(qr::dgglse(1, 4, 2, std::vector<double>(4), 1, std::vector<double>(8), 2, c, d, x4),
            -1);  // n > m + p
  // A zero row of B: rank below p, reported as the reference does, x untouched.
  for (std::size_t j = 0; j < 3; ++j) b(1, j) = 0.0;
  // The zero row leaves B with rank 1 while p = 2, so the constraints cannot be solved for d and
  // the call stops with code 1.
  EXPECT_EQ(qr::dgglse(4, 3, 2, a.a, a.ld, b.a, b.ld, c, d, x), 1);
  EXPECT_EQ(x, (std::vector<double>{7, 7, 7}));
  EXPECT_EQ(reference_gglse(a, b, c, d).info, 1);
  // A reduced matrix without full column rank (p = 0, A with a zero column): code 2.
  Mat az = a;
  for (std::size_t i = 0; i < 4; ++i) az(i, 1) = 0.0;
  const Mat none(0, 3);
  EXPECT_EQ(qr::dgglse(4, 3, 0, az.a, az.ld, none.a, 1, c, {}, x), 2);
  EXPECT_EQ(x, (std::vector<double>{7, 7, 7}));
  EXPECT_EQ(reference_gglse(az, none, c, {}).info, 2);
  EXPECT_EQ(qr::dgglse(4, 3, 2, a.a, 3, b.a, b.ld, c, d, x), -5);
  EXPECT_EQ(qr::dgglse(4, 3, 2, a.a, a.ld, b.a, 1, c, d, x), -7);
}

TEST(Dgglse, WithoutConstraintsIsTheLeastSquaresSolution) {
  std::mt19937_64 rng(51);
  const Mat a = random_matrix(6, 4, rng);
  const Mat c = random_matrix(6, 1, rng);
  std::vector<double> x(4);
  const Mat none(0, 4);
  ASSERT_EQ(qr::dgglse(6, 4, 0, a.a, a.ld, none.a, 1, c.a, {}, x), 0);
  Mat ls = c;
  ASSERT_EQ(qr::dgels("N", 6, 4, 1, a.a, a.ld, ls.a, ls.ld), 0);
  // Exact equality is intended: without constraints dgglse has to arrive at the very bits that
  // dgels produces, not just a close solution.
  EXPECT_EQ(x, std::vector<double>(ls.a.begin(), ls.a.begin() + 4));
}

TEST(Dgglse, ConstraintsAloneFixXWhenPEqualsN) {
  std::mt19937_64 rng(47);
  const Mat a = random_matrix(3, 3, rng);
  const Mat b = conditioned_matrix(3, 3, 4.0, 1.0, rng);
  const std::vector<double> c = {1, 2, 3}, d = {0.5, -1.0, 2.0};
  std::vector<double> x(3);
  // With p = n the constraints alone determine x, so A and c cannot influence it. The loop below
  // multiplies B*x out and compares it with d.
  ASSERT_EQ(qr::dgglse(3, 3, 3, a.a, a.ld, b.a, b.ld, c, d, x), 0);
  for (std::size_t i = 0; i < 3; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < 3; ++j) s += b(i, j) * x[j];
    EXPECT_NEAR(s, d[i], 1e-14);
  }
}

TEST(Dlaic1, AgreesWithTheReferenceEstimates) {
  std::mt19937_64 rng(48);
  const auto& ref = ref_lapack::reference();
  for (int trial = 0; trial < 200; ++trial)
    for (int job : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " job " << job);
      const std::size_t j = 1 + trial % 7;
      const Mat x = random_matrix(j, 1, rng), w = random_matrix(j, 1, rng);
      // Trials divisible by 11 use a zero estimate and those divisible by 13 a negligible gamma,
      // to reach the special cases. Both coincide at trials 0 and 143.
      const double sest = trial % 11 == 0 ? 0.0 : 0.1 + std::fabs(x(0, 0));
      const double gamma = trial % 13 == 0 ? 1e-20 : w(0, 0) * 2.0;
      const rz::Estimate e = rz::dlaic1(job == 2, j, x.a, sest, w.a, gamma);
      double sp = 0, s = 0, c = 0;
      const int J = fi(j);
      ref.dlaic1(&job, &J, x.a.data(), &sest, w.a.data(), &gamma, &sp, &s, &c);
      EXPECT_NEAR(e.sestpr, sp, 1e-13 * (std::fabs(sp) + 1e-300));
      EXPECT_NEAR(e.s, s, 1e-12);
      EXPECT_NEAR(e.c, c, 1e-12);
    }
  // With sest, w and gamma all zero the formulas would divide by zero, so s and c are fixed by
  // convention: (0, 1) for the largest singular value and (1, 0) for the smallest.
  const std::vector<double> x = {1.0}, w = {0.0};
  const rz::Estimate big = rz::dlaic1(false, 1, x, 0.0, w, 0.0);
  EXPECT_EQ(big.sestpr, 0.0);
  EXPECT_EQ(big.s, 0.0);
  EXPECT_EQ(big.c, 1.0);
  const rz::Estimate small = rz::dlaic1(true, 1, x, 0.0, w, 0.0);
  EXPECT_EQ(small.sestpr, 0.0);
  EXPECT_EQ(small.s, 1.0);
  EXPECT_EQ(small.c, 0.0);
}

TEST(Dlatrz, ReproducesTheTrapezoidFromRAndZ) {
  std::mt19937_64 rng(49);
  for (auto [m, n] : {std::pair<std::size_t, std::size_t>{1, 3}, {3, 3}, {4, 9}, {10, 25}}) {
    SCOPED_TRACE(testing::Message() << m << "x" << n);
    Mat a = random_matrix(m, n, rng);
    // dlatrz expects an upper trapezoid, so the entries below the diagonal are cleared before A is
    // kept as the expected result.
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t i = j + 1; i < m; ++i) a(i, j) = 0.0;
    const std::size_t l = n - m;
    Mat f = a;
    std::vector<double> tau(m, 9.0);
    rz::dlatrz(m, n, l, f.a, f.ld, tau);
    // [R 0] * Z(0) * ... * Z(m-1) must give A back.
    Mat rz0(m, n);
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t i = 0; i <= j; ++i) rz0(i, j) = f(i, j);
    for (std::size_t k = 0; k < m; ++k) {
      std::vector<double> v(l);
      for (std::size_t t = 0; t < l; ++t) v[t] = f(k, n - l + t);
      // Reflector k touches column k and the last l columns, so the block passed starts at column
      // k and is n - k wide. For m = 4, n = 9, k = 1 it spans columns 1 to 8, of which 1 and 4 to
      // 8 change. The leading 1 of the vector is implied; row k of f stores only the l trailing
      // entries.
      rz::dlarz("R", m, n - k, l, v, tau[k], std::span(rz0.a).subspan(k * rz0.ld), rz0.ld);
    }
    EXPECT_LT(relative_distance(rz0, a), 1e-14);
    // A square triangle has nothing to eliminate, so each tau must be overwritten from 9 to 0.
    if (m == n) {
      EXPECT_EQ(tau, std::vector<double>(m, 0.0));
    }
  }
}

}  // namespace
