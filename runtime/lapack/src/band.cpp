#include <quarbel_lapack/band.hpp>

#include <quarbel_lapack/lu.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include "checks.hpp"

namespace quarbel_lapack::band {

using detail::holds;

std::int32_t dgbsv(std::size_t n, std::size_t kl, std::size_t ku, std::size_t nrhs, View ab,
                   std::size_t ldab, Pivots ipiv, View b, std::size_t ldb) {
  std::size_t kl2 = 0, need = 0;
  if (!detail::add_fits(kl, kl, kl2) || !detail::add_fits(kl2, ku, need) ||
      !detail::add_fits(need, 1, need) || ldab < need) {
    return -6;
  }
  if (ldb < n) return -9;
  if (!holds(ab.size(), ldab, n, ldab)) return -5;
  if (ipiv.size() < n) return -7;
  if (!holds(b.size(), n, nrhs, ldb)) return -8;
  if (n == 0) return 0;
  std::vector<double> dense(n * n, 0.0);
  const std::size_t diag = kl + ku;  // the row of AB that holds the diagonal
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i0 = j > ku ? j - ku : 0, i1 = std::min(n - 1, j + kl);
    for (std::size_t i = i0; i <= i1; ++i) dense[i + j * n] = ab[diag + i - j + j * ldab];
  }
  const std::int32_t info = lu::dgetrf2(n, n, dense, 0, n, ipiv);
  if (info == 0) lu::dgetrs_ref("N", n, nrhs, dense, n, ipiv, b, ldb);
  // Write back the band part of the dense factors: U's kl + ku superdiagonals and the
  // multipliers in the kl rows below the diagonal.
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i0 = j > diag ? j - diag : 0, i1 = std::min(n - 1, j + kl);
    for (std::size_t i = i0; i <= i1; ++i) ab[diag + i - j + j * ldab] = dense[i + j * n];
  }
  return info;
}

std::int32_t dgtsv(std::size_t n, std::size_t nrhs, View dl, View d, View du, View b,
                   std::size_t ldb) {
  if (ldb < n) return -7;
  const std::size_t off = n > 0 ? n - 1 : 0;
  if (dl.size() < off) return -3;
  if (d.size() < n) return -4;
  if (du.size() < off) return -5;
  if (!holds(b.size(), n, nrhs, ldb)) return -6;
  if (n == 0) return 0;
  // f holds the second superdiagonal of U that row interchanges create.
  std::vector<double> f(n > 2 ? n - 2 : 0, 0.0);
  double* B = b.data();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    double fact;
    if (std::fabs(d[i]) >= std::fabs(dl[i])) {
      if (d[i] == 0.0) return static_cast<std::int32_t>(i + 1);
      fact = dl[i] / d[i];
      d[i + 1] = d[i + 1] - fact * du[i];
      for (std::size_t j = 0; j < nrhs; ++j) {
        B[i + 1 + j * ldb] = B[i + 1 + j * ldb] - fact * B[i + j * ldb];
      }
      if (i + 2 < n) f[i] = 0.0;
    } else {
      // |d[i]| < |dl[i]| or a NaN: interchange rows i and i + 1.
      fact = d[i] / dl[i];
      d[i] = dl[i];
      const double t = d[i + 1];
      d[i + 1] = du[i] - fact * t;
      if (i + 2 < n) {
        f[i] = du[i + 1];
        du[i + 1] = f[i] * (-fact);
      }
      du[i] = t;
      for (std::size_t j = 0; j < nrhs; ++j) {
        const double u = B[i + j * ldb];
        B[i + j * ldb] = B[i + 1 + j * ldb];
        B[i + 1 + j * ldb] = u - fact * B[i + 1 + j * ldb];
      }
    }
    dl[i] = fact;
  }
  if (d[n - 1] == 0.0) return static_cast<std::int32_t>(n);
  for (std::size_t j = 0; j < nrhs; ++j) {
    double* x = B + j * ldb;
    x[n - 1] = x[n - 1] / d[n - 1];
    if (n >= 2) x[n - 2] = (x[n - 2] - du[n - 2] * x[n - 1]) / d[n - 2];
    for (std::size_t i = n >= 3 ? n - 2 : 0; i-- > 0;) {
      x[i] = (x[i] - du[i] * x[i + 1] - f[i] * x[i + 2]) / d[i];
    }
  }
  return 0;
}

}  // namespace quarbel_lapack::band
