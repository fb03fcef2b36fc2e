#include <quarbel_lapack/lu.hpp>

#include <quarbel_lapack/blas.hpp>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "checks.hpp"

namespace quarbel_lapack::lu {

using detail::holds;

namespace {

void swap_rows(double* a, std::size_t lda, std::size_t r1, std::size_t r2, std::size_t col_begin,
               std::size_t col_end) {
  for (std::size_t j = col_begin; j < col_end; ++j) std::swap(a[r1 + j * lda], a[r2 + j * lda]);
}

// Right block update of the recursive LU for columns [j_begin, j_end): A12 := L11^-1 * A12 by
// forward substitution, then A22 := A22 - A21*A12, both column by column with the sums over s in
// increasing order. Four columns share each pass over A21; every entry sees the same sequence of
// operations as the one-column form.
void update_right_block(std::size_t m, std::size_t nl, double* a, std::size_t lda,
                        std::size_t j_begin, std::size_t j_end) {
  for (std::size_t j = j_begin; j < j_end; ++j) {
    double* cj = a + j * lda;
    for (std::size_t s = 0; s < nl; ++s) {
      const double v = cj[s];
      if (v == 0.0) continue;
      const double* as = a + s * lda;
      for (std::size_t r = s + 1; r < nl; ++r) cj[r] = cj[r] - v * as[r];
    }
  }
  std::size_t j = j_begin;
  for (; j + 4 <= j_end; j += 4) {
    double* c0 = a + j * lda;
    double* c1 = c0 + lda;
    double* c2 = c1 + lda;
    double* c3 = c2 + lda;
    for (std::size_t s = 0; s < nl; ++s) {
      const double v0 = c0[s], v1 = c1[s], v2 = c2[s], v3 = c3[s];
      const double* as = a + s * lda;
      for (std::size_t r = nl; r < m; ++r) {
        const double ar = as[r];
        c0[r] = c0[r] - v0 * ar;
        c1[r] = c1[r] - v1 * ar;
        c2[r] = c2[r] - v2 * ar;
        c3[r] = c3[r] - v3 * ar;
      }
    }
  }
  for (; j < j_end; ++j) {
    double* cj = a + j * lda;
    for (std::size_t s = 0; s < nl; ++s) {
      const double v = cj[s];
      const double* as = a + s * lda;
      for (std::size_t r = nl; r < m; ++r) cj[r] = cj[r] - v * as[r];
    }
  }
}

std::int32_t factor(std::size_t m, std::size_t n, double* a, std::size_t lda,
                    std::int32_t* ipiv) {
  if (m == 0 || n == 0) return 0;
  if (m == 1) {
    ipiv[0] = 1;
    return a[0] == 0.0 ? 1 : 0;
  }
  if (n == 1) {
    std::size_t p = 0;
    double best = std::fabs(a[0]);
    for (std::size_t r = 1; r < m; ++r) {
      const double v = std::fabs(a[r]);
      if (v > best) {
        best = v;
        p = r;
      }
    }
    ipiv[0] = static_cast<std::int32_t>(p + 1);
    if (a[p] == 0.0) return 1;
    std::swap(a[0], a[p]);
    if (std::fabs(a[0]) >= safe_min) {
      const double r = 1.0 / a[0];
      for (std::size_t i = 1; i < m; ++i) a[i] *= r;
    } else {
      for (std::size_t i = 1; i < m; ++i) a[i] = a[i] / a[0];
    }
    return 0;
  }
  const std::size_t mn = std::min(m, n);
  const std::size_t nl = mn / 2;
  const std::size_t nr = n - nl;
  const std::int32_t info1 = factor(m, nl, a, lda, ipiv);
  for (std::size_t i = 0; i < nl; ++i) {
    const std::size_t p = static_cast<std::size_t>(ipiv[i] - 1);
    if (p != i) swap_rows(a, lda, i, p, nl, n);
  }
  update_right_block(m, nl, a, lda, nl, n);
  const std::int32_t info2 = factor(m - nl, nr, a + nl + nl * lda, lda, ipiv + nl);
  for (std::size_t i = nl; i < mn; ++i) ipiv[i] += static_cast<std::int32_t>(nl);
  std::int32_t info = 0;
  if (info1 != 0) {
    info = info1;
  } else if (info2 > 0) {
    info = info2 + static_cast<std::int32_t>(nl);
  }
  for (std::size_t i = nl; i < mn; ++i) {
    const std::size_t p = static_cast<std::size_t>(ipiv[i] - 1);
    if (p != i) swap_rows(a, lda, i, p, 0, nl);
  }
  return info;
}

// True when every pivot that dgetrs_ref would use lies in 1 .. n (entries <= 0 are skipped).
bool pivots_in_range(std::size_t n, ConstPivots ipiv) {
  const std::size_t k = std::min(n, ipiv.size());
  for (std::size_t i = 0; i < k; ++i) {
    if (ipiv[i] > 0 && static_cast<std::size_t>(ipiv[i]) > n) return false;
  }
  return true;
}

}  // namespace

std::int32_t dgetrf2(std::size_t m, std::size_t n, View a, std::size_t offset, std::size_t lda,
                     Pivots ipiv) {
  if (lda < m) return -4;
  if (offset > a.size() || !holds(a.size() - offset, m, n, lda)) return -3;
  if (ipiv.size() < std::min(m, n)) return -5;
  // Pivots are 32-bit row numbers.
  if (std::min(m, n) > static_cast<std::size_t>(INT32_MAX)) return -1;
  return factor(m, n, a.data() + offset, lda, ipiv.data());
}

void apply_pivots(std::size_t n, std::size_t ncols, ConstPivots ipiv, View b, std::size_t ldb,
                  bool backward) {
  if (ldb < n || !holds(b.size(), n, ncols, ldb)) return;
  const std::size_t k = std::min(n, ipiv.size());
  auto one = [&](std::size_t i) {
    const std::int32_t p = ipiv[i];
    if (p <= 0 || static_cast<std::size_t>(p) > n || static_cast<std::size_t>(p) == i + 1) return;
    swap_rows(b.data(), ldb, i, static_cast<std::size_t>(p - 1), 0, ncols);
  };
  if (!backward) {
    for (std::size_t i = 0; i < k; ++i) one(i);
  } else {
    for (std::size_t i = k; i-- > 0;) one(i);
  }
}

std::int32_t dgetrs_ref(Option trans, std::size_t n, std::size_t nrhs, ConstView a,
                        std::size_t lda, ConstPivots ipiv, View b, std::size_t ldb) {
  if (lda < n) return -5;
  if (!holds(a.size(), n, n, lda)) return -4;
  if (ldb < n) return -8;
  if (!holds(b.size(), n, nrhs, ldb)) return -7;
  if (n == 1) {
    for (std::size_t k = 0; k < nrhs; ++k) {
      double& bk = b[k * ldb];
      if (bk != 0.0) bk = bk / a[0];
    }
    return 0;
  }
  if (!pivots_in_range(n, ipiv)) return -6;
  if (detail::option(trans) == 'N') {
    apply_pivots(n, nrhs, ipiv, b, ldb, false);
    blas::dtrsm_ref("L", "L", "N", "U", n, nrhs, 1.0, a, lda, b, ldb);
    blas::dtrsm_ref("L", "U", "N", "N", n, nrhs, 1.0, a, lda, b, ldb);
  } else {
    blas::dtrsm_ref("L", "U", "T", "N", n, nrhs, 1.0, a, lda, b, ldb);
    blas::dtrsm_ref("L", "L", "T", "U", n, nrhs, 1.0, a, lda, b, ldb);
    apply_pivots(n, nrhs, ipiv, b, ldb, true);
  }
  return 0;
}

std::int32_t dgetri_ref(std::size_t n, View a, std::size_t lda, ConstPivots ipiv) {
  if (lda < n) return -3;
  if (!holds(a.size(), n, n, lda)) return -2;
  if (n > 1 && !pivots_in_range(n, ipiv)) return -4;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i + i * lda] == 0.0) return static_cast<std::int32_t>(i + 1);
  }
  if (n == 0) return 0;
  std::vector<double> work(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) work[i + i * n] = 1.0;
  dgetrs_ref("N", n, n, a, lda, ipiv, work, n);
  for (std::size_t j = 0; j < n; ++j) std::copy_n(work.data() + j * n, n, a.data() + j * lda);
  return 0;
}

std::int32_t dgesv(std::size_t n, std::size_t nrhs, View a, std::size_t lda, Pivots ipiv, View b,
                   std::size_t ldb) {
  if (lda < n) return -4;
  if (!holds(a.size(), n, n, lda)) return -3;
  if (ipiv.size() < n) return -5;
  if (ldb < n) return -7;
  if (!holds(b.size(), n, nrhs, ldb)) return -6;
  const std::int32_t info = dgetrf2(n, n, a, 0, lda, ipiv);
  if (info != 0) return info;
  dgetrs_ref("N", n, nrhs, a, lda, ipiv, b, ldb);
  return 0;
}

std::int32_t dgetrf(std::size_t m, std::size_t n, View a, std::size_t lda, Pivots ipiv) {
  return dgetrf2(m, n, a, 0, lda, ipiv);
}

std::int32_t dgetri(std::size_t n, View a, std::size_t lda, ConstPivots ipiv) {
  return dgetri_ref(n, a, lda, ipiv);
}

std::int32_t dgetrs(Option trans, std::size_t n, std::size_t nrhs, ConstView a, std::size_t lda,
                    ConstPivots ipiv, View b, std::size_t ldb) {
  return dgetrs_ref(trans, n, nrhs, a, lda, ipiv, b, ldb);
}

InfoRcond dgecon(Option norm, std::size_t n, ConstView a, std::size_t lda, double anorm) {
  if (n == 0) return {0, 1.0};
  if (lda < n) return {-4, 0.0};
  if (!holds(a.size(), n, n, lda)) return {-3, 0.0};
  if (anorm < 0.0) return {-5, 0.0};
  if (anorm == 0.0) return {0, 0.0};
  // Inverting L*U itself (identity pivots) gives A^-1 with its columns permuted, which changes
  // neither its 1-norm nor its infinity norm.
  std::vector<double> copy = pack(n, n, a, lda);
  std::vector<std::int32_t> identity(n);
  for (std::size_t i = 0; i < n; ++i) identity[i] = static_cast<std::int32_t>(i + 1);
  if (dgetri_ref(n, copy, n, identity) != 0) return {0, 0.0};
  const double ainvnm = dlange(norm, n, n, copy, n);
  const double rcond = ainvnm == 0.0 ? 0.0 : (1.0 / anorm) / ainvnm;
  return {0, rcond};
}

InfoRcond dgesvx(Option fact, Option trans, std::size_t n, std::size_t nrhs, ConstView a,
                 std::size_t lda, View af, std::size_t ldaf, Pivots ipiv, ConstView b,
                 std::size_t ldb, View x, std::size_t ldx, View ferr, View berr) {
  if (lda < n) return {-6, 0.0};
  if (!holds(a.size(), n, n, lda)) return {-5, 0.0};
  if (ldaf < n) return {-8, 0.0};
  if (!holds(af.size(), n, n, ldaf)) return {-7, 0.0};
  if (ipiv.size() < n) return {-9, 0.0};
  if (ldb < n) return {-14, 0.0};
  if (!holds(b.size(), n, nrhs, ldb)) return {-13, 0.0};
  if (ldx < n) return {-16, 0.0};
  if (!holds(x.size(), n, nrhs, ldx)) return {-15, 0.0};
  if (ferr.size() < nrhs) return {-18, 0.0};
  if (berr.size() < nrhs) return {-19, 0.0};
  const char f = detail::option(fact);
  const double anorm = dlange("1", n, n, a, lda);
  if (f == 'E' || f == 'N') {
    for (std::size_t j = 0; j < n; ++j) {
      std::copy_n(a.data() + j * lda, n, af.data() + j * ldaf);
    }
    const std::int32_t info = dgetrf2(n, n, af, 0, ldaf, ipiv);
    if (info > 0) return {info, 0.0};
  } else if (n > 1 && !pivots_in_range(n, ipiv)) {
    return {-9, 0.0};
  }
  const double rcond = dgecon("1", n, af, ldaf, anorm).rcond;
  if (nrhs > 0) {
    for (std::size_t j = 0; j < nrhs; ++j) {
      std::copy_n(b.data() + j * ldb, n, x.data() + j * ldx);
    }
    dgetrs_ref(trans, n, nrhs, af, ldaf, ipiv, x, ldx);
    const bool notrans = detail::option(trans) == 'N';
    for (std::size_t j = 0; j < nrhs; ++j) {
      double resid = 0.0, scale = 0.0;
      const double* xj = x.data() + j * ldx;
      for (std::size_t k = 0; k < n; ++k) {
        const double bk = b[k + j * ldb];
        double r = -bk, t = 0.0;
        for (std::size_t l = 0; l < n; ++l) {
          const double opa = notrans ? a[k + l * lda] : a[l + k * lda];
          const double p = opa * xj[l];
          r += p;
          t += std::fabs(p);
        }
        const double tk = std::fabs(bk) + t;
        if (std::fabs(r) > resid) resid = std::fabs(r);
        if (tk > scale) scale = tk;
      }
      berr[j] = scale > 0.0 ? resid / scale : 0.0;
      ferr[j] = rcond > 0.0 ? berr[j] / rcond : 1.0;
    }
  }
  const std::int32_t info = rcond < eps ? static_cast<std::int32_t>(n + 1) : 0;
  return {info, rcond};
}

double dlange(Option norm, std::size_t m, std::size_t n, ConstView a, std::size_t lda) {
  if (m == 0 || n == 0) return 0.0;
  if (lda < m || !holds(a.size(), m, n, lda)) return std::nan("");
  const double* A = a.data();
  const char c = detail::option(norm);
  if (c == 'M') {
    double value = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < m; ++i) {
        const double v = std::fabs(A[i + j * lda]);
        if (v > value) value = v;
      }
    }
    return value;
  }
  if (c == '1' || c == 'O') {
    double value = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      double sum = -0.0;
      for (std::size_t i = 0; i < m; ++i) sum += std::fabs(A[i + j * lda]);
      if (sum > value) value = sum;
    }
    return value;
  }
  if (c == 'I') {
    std::vector<double> work(m, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < m; ++i) work[i] += std::fabs(A[i + j * lda]);
    }
    double value = 0.0;
    for (const double v : work) {
      if (v > value) value = v;
    }
    return value;
  }
  // Frobenius norm in two levels: a scaled sum of squares per column, then over the columns.
  auto scaled_norm = [](const double* v, std::size_t len, std::size_t stride) {
    double scale = 0.0, sumsq = 1.0;
    for (std::size_t i = 0; i < len; ++i) {
      const double e = v[i * stride];
      if (e == 0.0) continue;
      const double x = std::fabs(e);
      if (x > scale) {
        sumsq = sumsq * (scale / x) * (scale / x) + 1.0;
        scale = x;
      } else {
        const double r = x / scale;
        sumsq = sumsq + r * r;
      }
    }
    return scale * std::sqrt(sumsq);
  };
  std::vector<double> columns(n);
  for (std::size_t j = 0; j < n; ++j) columns[j] = scaled_norm(A + j * lda, m, 1);
  return scaled_norm(columns.data(), n, 1);
}

}  // namespace quarbel_lapack::lu
