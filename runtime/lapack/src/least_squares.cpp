// Least-squares solvers of the qr module: dgels, dgelsy and dgglse.
#include <quarbel_lapack/blas.hpp>
#include <quarbel_lapack/qr.hpp>
#include <quarbel_lapack/rz.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include "checks.hpp"

namespace quarbel_lapack::qr {

using detail::holds;

namespace {

constexpr double smlnum = 0x1p-970;  // safe minimum / precision
constexpr double bignum = 0x1p970;

// Index of the first exactly zero diagonal entry of the k x k leading triangle, 1-based; 0 when
// there is none (a NaN is not zero).
std::int32_t first_zero_diagonal(const std::vector<double>& r, std::size_t ld, std::size_t k) {
  for (std::size_t i = 0; i < k; ++i)
    if (r[i + i * ld] == 0.0) return static_cast<std::int32_t>(i + 1);
  return 0;
}

// Largest magnitude of the rows x cols block, NaN entries skipped.
double max_abs(const double* a, std::size_t ld, std::size_t rows, std::size_t cols) {
  double v = 0.0;
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i) {
      const double x = std::fabs(a[i + j * ld]);
      if (x > v) v = x;
    }
  return v;
}

// A contiguous rows x cols copy of A (transpose false) or of A^T (transpose true).
std::vector<double> copy_of(ConstView a, std::size_t lda, bool transpose, std::size_t rows,
                            std::size_t cols) {
  std::vector<double> out(rows * cols, 0.0);
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i)
      out[i + j * rows] = transpose ? a[j + i * lda] : a[i + j * lda];
  return out;
}

// Scales the block from its largest magnitude nrm into [smlnum, bignum] when it lies outside;
// returns the magnitude scaled to (smlnum or bignum), or 0 when nothing was scaled.
double scale_into_range(View x, std::size_t ld, std::size_t rows, std::size_t cols, double nrm) {
  const double target = nrm > 0.0 && nrm < smlnum ? smlnum : (nrm > bignum ? bignum : 0.0);
  if (target != 0.0) scale_b(x, ld, rows, cols, nrm, target);
  return target;
}

void zero_rows(View b, std::size_t ldb, std::size_t r0, std::size_t r1, std::size_t cols) {
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = r0; i < r1; ++i) b[i + j * ldb] = 0.0;
}

}  // namespace

std::int32_t dgels(Option trans, std::size_t m, std::size_t n, std::size_t nrhs, ConstView a,
                   std::size_t lda, View b, std::size_t ldb) {
  if (lda < m) return -6;
  if (!holds(a.size(), m, n, lda)) return -5;
  const std::size_t mx = std::max(m, n);
  if (ldb < mx) return -8;
  if (!holds(b.size(), mx, nrhs, ldb)) return -7;
  const bool transposed = detail::option(trans) != 'N';
  const std::size_t r = transposed ? n : m, c = transposed ? m : n, k = std::min(m, n);
  std::vector<double> tau(k, 0.0);
  if (r < c) {
    // Minimum-norm solution: QR of op(A)^T (c x r), which is A itself when transposed.
    std::vector<double> mt = copy_of(a, lda, !transposed, c, r);
    dgeqrf_ref(c, r, mt, c, tau);
    if (const std::int32_t z = first_zero_diagonal(mt, c, k)) return z;
    blas::dtrsm_ref("L", "U", "T", "N", r, nrhs, 1.0, mt, c, b, ldb);
    zero_rows(b, ldb, r, c, nrhs);
    dormqr_ref("L", "N", c, nrhs, k, mt, c, tau, b, ldb);
    return 0;
  }
  std::vector<double> mm = copy_of(a, lda, transposed, r, c);
  dgeqrf_ref(r, c, mm, r, tau);
  if (const std::int32_t z = first_zero_diagonal(mm, r, k)) return z;
  dormqr_ref("L", "T", r, nrhs, k, mm, r, tau, b, ldb);
  blas::dtrsm_ref("L", "U", "N", "N", c, nrhs, 1.0, mm, r, b, ldb);
  return 0;
}

RankInfo dgelsy(std::size_t m, std::size_t n, std::size_t nrhs, ConstView a, std::size_t lda,
                View b, std::size_t ldb, std::span<std::int32_t> jpvt, double rcond) {
  if (lda < m) return {0, -5};
  if (!holds(a.size(), m, n, lda)) return {0, -4};
  const std::size_t mx = std::max(m, n), mn = std::min(m, n);
  if (ldb < mx) return {0, -7};
  if (!holds(b.size(), mx, nrhs, ldb)) return {0, -6};
  if (jpvt.size() < n) return {0, -8};
  std::fill_n(jpvt.begin(), n, 0);
  if (mn == 0 || nrhs == 0) return {0, 0};
  std::vector<double> w = pack(m, n, a, lda);
  const double anrm = max_abs(w.data(), m, m, n);
  if (anrm == 0.0) {
    zero_rows(b, ldb, 0, mx, nrhs);
    return {0, 0};
  }
  const double ascaled = scale_into_range(w, m, m, n, anrm);
  const double bnrm = max_abs(b.data(), ldb, m, nrhs);
  const double bscaled = scale_into_range(b, ldb, m, nrhs, bnrm);
  std::vector<double> tau(mn, 0.0);
  dgeqp3_ref(m, n, w, m, jpvt, tau);
  // Effective rank by incremental condition estimation of the leading triangles of R.
  if (w[0] == 0.0) {
    zero_rows(b, ldb, 0, mx, nrhs);
    return {0, 0};
  }
  std::vector<double> xmin(mn, 0.0), xmax(mn, 0.0), col(mn, 0.0);
  xmin[0] = xmax[0] = 1.0;
  double smax = std::fabs(w[0]), smin = smax;
  std::size_t rank = 1;
  while (rank < mn) {
    const std::size_t i = rank;
    std::copy_n(w.data() + i * m, rank, col.data());
    const double gamma = w[i + i * m];
    const ConstView cv(col.data(), rank);
    const rz::Estimate lo = rz::dlaic1(true, rank, ConstView(xmin.data(), rank), smin, cv, gamma);
    const rz::Estimate hi = rz::dlaic1(false, rank, ConstView(xmax.data(), rank), smax, cv, gamma);
    if (rcond * hi.sestpr > lo.sestpr) break;
    for (std::size_t t = 0; t < rank; ++t) {
      xmin[t] = lo.s * xmin[t];
      xmax[t] = hi.s * xmax[t];
    }
    xmin[rank] = lo.c;
    xmax[rank] = hi.c;
    smin = lo.sestpr;
    smax = hi.sestpr;
    ++rank;
  }
  std::vector<double> tau2(rank, 0.0);
  if (rank < n) rz::dlatrz(rank, n, n - rank, w, m, tau2);
  dormqr_ref("L", "T", m, nrhs, mn, w, m, tau, b, ldb);
  blas::dtrsm_ref("L", "U", "N", "N", rank, nrhs, 1.0, w, m, b, ldb);
  if (rank < n) {
    zero_rows(b, ldb, rank, n, nrhs);
    rz::dormr3_left_trans(n, nrhs, rank, n - rank, w, m, tau2, b, ldb);
  }
  std::vector<double> t(n);
  for (std::size_t j = 0; j < nrhs; ++j) {
    double* bj = b.data() + j * ldb;
    std::copy_n(bj, n, t.data());
    for (std::size_t i = 0; i < n; ++i) bj[jpvt[i] - 1] = t[i];
  }
  // Undo the scalings: A scaled by s gives the solution divided by s.
  if (ascaled != 0.0) scale_b(b, ldb, n, nrhs, anrm, ascaled);
  if (bscaled != 0.0) scale_b(b, ldb, n, nrhs, bscaled, bnrm);
  return {rank, 0};
}

std::int32_t dgglse(std::size_t m, std::size_t n, std::size_t p, ConstView a, std::size_t lda,
                    ConstView b, std::size_t ldb, ConstView c, ConstView d, View x) {
  if (p > n || n - p > m) return -1;
  if (lda < m) return -5;
  if (!holds(a.size(), m, n, lda)) return -4;
  if (ldb < p) return -7;
  if (!holds(b.size(), p, n, ldb)) return -6;
  if (c.size() < m) return -8;
  if (d.size() < p) return -9;
  if (x.size() < n) return -10;
  // B^T = Q*[R; 0], R p x p upper triangular.
  std::vector<double> bt(n * p, 0.0);
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t i = 0; i < n; ++i) bt[i + j * n] = b[j + i * ldb];
  std::vector<double> tau(p, 0.0);
  dgeqrf_ref(n, p, bt, n, tau);
  // A zero on R's diagonal means B has rank below p: the constraints cannot be solved.
  if (first_zero_diagonal(bt, n, p) != 0) return 1;
  std::vector<double> y(n, 0.0);
  std::copy_n(d.data(), p, y.data());
  blas::dtrsm_ref("L", "U", "T", "N", p, 1, 1.0, bt, n, y, n);
  std::vector<double> w = pack(m, n, a, lda);
  dormqr_ref("R", "N", m, n, p, bt, n, tau, w, m);
  const std::size_t q = n - p, lr = std::max(m, q);
  std::vector<double> r(lr, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    double v = c[i];
    for (std::size_t t = 0; t < p; ++t) v = v - w[i + t * m] * y[t];
    r[i] = v;
  }
  std::vector<double> w2(m * q, 0.0);
  std::copy_n(w.data() + p * m, m * q, w2.data());
  // The reduced problem min ||r - (A*Q)_2 * y2||; a rank-deficient reduced matrix is reported
  // as DGGLSE does, with 2.
  if (dgels("N", m, q, 1, w2, m, r, lr) != 0) return 2;
  std::copy_n(r.data(), q, y.data() + p);
  dormqr_ref("L", "N", n, 1, p, bt, n, tau, y, n);
  std::copy_n(y.data(), n, x.data());
  return 0;
}

}  // namespace quarbel_lapack::qr
