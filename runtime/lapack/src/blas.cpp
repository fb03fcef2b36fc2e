#include <quarbel_lapack/blas.hpp>

#include <cmath>
#include <vector>

#include "checks.hpp"

namespace quarbel_lapack::blas {

using detail::holds;

void dgemm(bool transa, bool transb, std::size_t m, std::size_t n, std::size_t k, double alpha,
           ConstView a, std::size_t lda, ConstView b, std::size_t ldb, double beta, View c,
           std::size_t ldc) {
  const std::size_t rows_a = transa ? k : m, cols_a = transa ? m : k;
  const std::size_t rows_b = transb ? n : k, cols_b = transb ? k : n;
  if (lda < rows_a || ldb < rows_b || ldc < m) return;
  if (!holds(a.size(), rows_a, cols_a, lda) || !holds(b.size(), rows_b, cols_b, ldb) ||
      !holds(c.size(), m, n, ldc)) {
    return;
  }
  if (m == 0 || n == 0) return;
  double* C = c.data();
  if (alpha == 0.0 || k == 0) {
    // With k = 0 the product is alpha*0.0 (NaN for an infinite alpha).
    const double z = alpha == 0.0 ? 0.0 : alpha * 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < m; ++i) {
        double& cij = C[i + j * ldc];
        cij = beta != 0.0 ? cij * beta + z : (alpha == 0.0 ? 0.0 : z);
      }
    }
    return;
  }
  const double* A = a.data();
  const double* B = b.data();
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < m; ++i) {
      double s = 0.0;
      for (std::size_t l = 0; l < k; ++l) {
        const double opa = transa ? A[l + i * lda] : A[i + l * lda];
        const double opb = transb ? B[j + l * ldb] : B[l + j * ldb];
        s += opa * opb;
      }
      double& cij = C[i + j * ldc];
      cij = beta != 0.0 ? cij * beta + s * alpha : s * alpha;
    }
  }
}

void dgemv(bool trans, std::size_t m, std::size_t n, ConstView a, std::size_t lda, double alpha,
           double beta, ConstView x, View y) {
  const std::size_t lx = trans ? m : n, ly = trans ? n : m;
  if (lda < m || !holds(a.size(), m, n, lda) || x.size() < lx || y.size() < ly) return;
  for (std::size_t i = 0; i < ly; ++i) y[i] = beta != 0.0 ? beta * y[i] : 0.0;
  if (alpha == 0.0 || n == 0) return;
  const double* A = a.data();
  if (!trans) {
    for (std::size_t l = 0; l < n; ++l) {
      const double t = alpha * x[l];
      if (t == 0.0) continue;
      const double* col = A + l * lda;
      for (std::size_t i = 0; i < m; ++i) y[i] = t * col[i] + y[i];
    }
    return;
  }
  for (std::size_t j = 0; j < n; ++j) {
    const double* col = A + j * lda;
    double s = 0.0;
    for (std::size_t i = 0; i < m; ++i) s += col[i] * x[i];
    y[j] = alpha * s + y[j];
  }
}

void dsymm(bool left, bool upper, std::size_t m, std::size_t n, double alpha, ConstView a,
           std::size_t lda, ConstView b, std::size_t ldb, double beta, View c, std::size_t ldc) {
  const std::size_t order = left ? m : n;
  if (lda < order || ldb < m || ldc < m || !holds(a.size(), order, order, lda) ||
      !holds(b.size(), m, n, ldb) || !holds(c.size(), m, n, ldc)) {
    return;
  }
  if (m == 0 || n == 0) return;
  double* C = c.data();
  if (alpha == 0.0) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < m; ++i) {
        double& cij = C[i + j * ldc];
        cij = beta != 0.0 ? cij * beta + 0.0 : 0.0;
      }
    }
    return;
  }
  const double* A = a.data();
  const double* B = b.data();
  auto sym = [&](std::size_t r, std::size_t k) {
    const std::size_t lo = r < k ? r : k, hi = r < k ? k : r;
    return upper ? A[lo + hi * lda] : A[hi + lo * lda];
  };
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t r = 0; r < m; ++r) {
      double t;
      if (left) {
        t = sym(r, 0) * B[0 + j * ldb];
        for (std::size_t l = 1; l < m; ++l) t += sym(r, l) * B[l + j * ldb];
      } else {
        t = B[r] * sym(0, j);
        for (std::size_t l = 1; l < n; ++l) t += B[r + l * ldb] * sym(l, j);
      }
      double& crj = C[r + j * ldc];
      crj = beta != 0.0 ? crj * beta + t * alpha : t * alpha;
    }
  }
}

void dtrmm(bool left, bool upper, bool trans, bool unit, std::size_t m, std::size_t n,
           double alpha, ConstView a, std::size_t lda, View b, std::size_t ldb) {
  const std::size_t order = left ? m : n;
  if (lda < order || ldb < m || !holds(a.size(), order, order, lda) ||
      !holds(b.size(), m, n, ldb)) {
    return;
  }
  if (m == 0 || n == 0) return;
  const double* A = a.data();
  double* B = b.data();
  const bool op_upper = upper != trans;
  // Element (i, k) of op(A) masked to its stored triangle.
  auto e = [&](std::size_t i, std::size_t k) -> double {
    if (i == k) return unit ? 1.0 : A[i + i * lda];
    if (op_upper ? i > k : i < k) return 0.0;
    return trans ? A[k + i * lda] : A[i + k * lda];
  };
  std::vector<double> work(order, 0.0);
  if (left) {
    for (std::size_t j = 0; j < n; ++j) {
      double* col = B + j * ldb;
      for (std::size_t i = 0; i < m; ++i) {
        double s = -0.0;
        for (std::size_t k = 0; k < m; ++k) s += e(i, k) * col[k];
        work[i] = s * alpha;
      }
      for (std::size_t i = 0; i < m; ++i) col[i] = work[i];
    }
    return;
  }
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = -0.0;
      for (std::size_t k = 0; k < n; ++k) s += B[i + k * ldb] * e(k, j);
      work[j] = s * alpha;
    }
    for (std::size_t j = 0; j < n; ++j) B[i + j * ldb] = work[j];
  }
}

void dtrsm_ref(Option side, Option uplo, Option transa, Option diag, std::size_t m, std::size_t n,
               double alpha, ConstView a, std::size_t lda, View b, std::size_t ldb) {
  const bool left = detail::option(side) == 'L';
  const bool upper = detail::option(uplo) == 'U';
  const bool notrans = detail::option(transa) == 'N';
  const bool unit = detail::option(diag) == 'U';
  const std::size_t order = left ? m : n;
  if (lda < order || ldb < m || !holds(a.size(), order, order, lda) ||
      !holds(b.size(), m, n, ldb)) {
    return;
  }
  double* B = b.data();
  if (n > 0 && alpha != 1.0) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < m; ++i) B[i + j * ldb] *= alpha;
    }
  }
  if (alpha == 0.0 || m == 0 || n == 0) return;
  const double* A = a.data();
  // op(A) is lower triangular when A is lower and not transposed or upper and transposed.
  const bool op_lower = upper != notrans;
  if (left && notrans) {
    for (std::size_t j = 0; j < n; ++j) {
      double* col = B + j * ldb;
      if (op_lower) {
        for (std::size_t k = 0; k < m; ++k) {
          if (col[k] == 0.0) continue;
          if (!unit) col[k] = col[k] / A[k + k * lda];
          const double bk = col[k];
          const double* ak = A + k * lda;
          for (std::size_t i = k + 1; i < m; ++i) col[i] = col[i] - bk * ak[i];
        }
      } else {
        for (std::size_t k = m; k-- > 0;) {
          if (col[k] == 0.0) continue;
          if (!unit) col[k] = col[k] / A[k + k * lda];
          const double bk = col[k];
          const double* ak = A + k * lda;
          for (std::size_t i = 0; i < k; ++i) col[i] = col[i] - bk * ak[i];
        }
      }
    }
    return;
  }
  if (left) {
    // Transposed: inner products down the columns of A.
    for (std::size_t j = 0; j < n; ++j) {
      double* col = B + j * ldb;
      if (op_lower) {  // A upper, solved forward
        for (std::size_t i = 0; i < m; ++i) {
          const double* ai = A + i * lda;
          double t = col[i];
          for (std::size_t k = 0; k < i; ++k) t -= ai[k] * col[k];
          col[i] = unit ? t : t / ai[i];
        }
      } else {  // A lower, solved backward
        for (std::size_t i = m; i-- > 0;) {
          const double* ai = A + i * lda;
          double t = col[i];
          for (std::size_t k = i + 1; k < m; ++k) t -= ai[k] * col[k];
          col[i] = unit ? t : t / ai[i];
        }
      }
    }
    return;
  }
  // Right side: column j of X from the columns already solved, subtracted in increasing k. The
  // loops run column-wise; every entry sees the same sequence of operations as the row form.
  auto opa = [&](std::size_t k, std::size_t j) {
    return notrans ? A[k + j * lda] : A[j + k * lda];
  };
  auto solve_column = [&](std::size_t j, std::size_t k_begin, std::size_t k_end) {
    double* cj = B + j * ldb;
    for (std::size_t k = k_begin; k < k_end; ++k) {
      const double f = opa(k, j);
      const double* ck = B + k * ldb;
      for (std::size_t i = 0; i < m; ++i) cj[i] = cj[i] - ck[i] * f;
    }
    if (!unit) {
      const double d = A[j + j * lda];
      for (std::size_t i = 0; i < m; ++i) cj[i] = cj[i] / d;
    }
  };
  if (!op_lower) {  // op(A) upper: forward over the columns
    for (std::size_t j = 0; j < n; ++j) solve_column(j, 0, j);
  } else {
    for (std::size_t j = n; j-- > 0;) solve_column(j, j + 1, n);
  }
}

std::pair<double, double> dlarfg(View x, double alpha) {
  double scale = 0.0, ssq = 1.0;
  for (const double e : x) {
    if (e == 0.0) continue;
    const double ax = std::fabs(e);
    if (scale < ax) {
      ssq = ssq * (scale / ax) * (scale / ax) + 1.0;
      scale = ax;
    } else {
      const double r = ax / scale;
      ssq = ssq + r * r;
    }
  }
  const double xnorm = scale * std::sqrt(ssq);
  if (xnorm == 0.0) return {alpha, 0.0};
  double beta = std::hypot(alpha, xnorm);
  if (!std::signbit(alpha)) beta = -beta;
  int knt = 0;
  while (std::fabs(beta) < safe_min && knt < 21) {
    for (double& e : x) e *= safe_min_inv;
    alpha *= safe_min_inv;
    beta *= safe_min_inv;
    ++knt;
  }
  const double r = 1.0 / (alpha - beta);
  for (double& e : x) e *= r;
  const double tau = (beta - alpha) / beta;
  for (int i = 0; i < knt; ++i) beta *= safe_min;
  return {beta, tau};
}

void dlarf_left(ConstView v, std::size_t m, std::size_t n, View c, double tau, std::size_t ldc) {
  if (n == 0 || m == 0 || tau == 0.0) return;
  if (ldc < m || !holds(c.size(), m, n, ldc)) return;
  const std::size_t p = std::min(m - 1, v.size());
  const double* V = v.data();
  double* C = c.data();
  if (p == 0) {
    for (std::size_t j = 0; j < n; ++j) {
      double* col = C + j * ldc;
      if (col[0] != 0.0) col[0] = col[0] - tau * col[0];
    }
    return;
  }
  // Applies the update of one column from its dot product s = v . C(1 .. p, j).
  auto update = [&](double* col, double s) {
    const double w = s + col[0];
    if (w == 0.0) return;
    const double d = w * tau;
    col[0] = col[0] - d;
    if (d == 0.0) return;
    for (std::size_t l = 0; l < p; ++l) col[l + 1] = col[l + 1] - V[l] * d;
  };
  // The dot products of four columns are summed side by side (each in its own fixed order),
  // which hides the latency of the sequential sums.
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    double* c0 = C + j * ldc + 1;
    double* c1 = c0 + ldc;
    double* c2 = c1 + ldc;
    double* c3 = c2 + ldc;
    double s0 = -0.0, s1 = -0.0, s2 = -0.0, s3 = -0.0;
    for (std::size_t l = 0; l < p; ++l) {
      const double vl = V[l];
      s0 += vl * c0[l];
      s1 += vl * c1[l];
      s2 += vl * c2[l];
      s3 += vl * c3[l];
    }
    update(c0 - 1, s0);
    update(c1 - 1, s1);
    update(c2 - 1, s2);
    update(c3 - 1, s3);
  }
  for (; j < n; ++j) {
    double* col = C + j * ldc;
    double s = -0.0;
    for (std::size_t l = 0; l < p; ++l) s += V[l] * col[l + 1];
    update(col, s);
  }
}

void dlarf_right(ConstView v, std::size_t m, std::size_t n, View c, double tau, std::size_t ldc) {
  if (m == 0 || tau == 0.0 || n == 0) return;
  if (ldc < m || !holds(c.size(), m, n, ldc)) return;
  const std::size_t q = std::min(v.size(), n - 1);
  double* C = c.data();
  for (std::size_t i = 0; i < m; ++i) {
    double acc = C[i];
    for (std::size_t l = 0; l < q; ++l) acc += C[i + (l + 1) * ldc] * v[l];
    if (acc == 0.0) continue;
    const double ct = acc * tau;
    C[i] = C[i] - ct;
    for (std::size_t l = 0; l < q; ++l) C[i + (l + 1) * ldc] = C[i + (l + 1) * ldc] - ct * v[l];
  }
}

}  // namespace quarbel_lapack::blas
