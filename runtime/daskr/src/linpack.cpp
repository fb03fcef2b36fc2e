/*
 * Factors dense and banded matrices in place and solves with the factors, on top of a few vector
 * kernels. The public routines first measure their spans and abort on a misfit; the work then runs
 * on raw pointers, mostly through the _raw kernels, which do no bounds checks of their own. The
 * factors and pivot rows left by dgefa and dgbfa are what dgesl and dgbsl read, so a solve needs
 * the same lda, n and, for bands, ml and mu as its factorisation. Nothing is kept between calls.
 */
#include "daskr/linpack.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace daskr::linpack {
namespace {

[[noreturn]] void out_of_bounds(const char* routine, const char* what, int64_t needed,
                                int64_t held) {
  std::fprintf(stderr, "daskr::linpack::%s: %s needs %lld elements, the view holds %lld\n",
               routine, what, static_cast<long long>(needed), static_cast<long long>(held));
  std::abort();
}

[[noreturn]] void bad_argument(const char* routine, const char* what) {
  std::fprintf(stderr, "daskr::linpack::%s: %s\n", routine, what);
  std::abort();
}

// Elements a strided walk of n elements addresses (64-bit: no overflow for any 32-bit input).
int64_t vector_extent(int32_t n, int32_t inc) {
  // An empty walk needs no elements, so n <= 0 passes with an empty span, in line with the early
  // returns of the kernels. For n = 3 and inc = -2 the extent is 5.
  if (n < 1) return 0;
  return (static_cast<int64_t>(n) - 1) * std::abs(static_cast<int64_t>(inc)) + 1;
}

void require(const char* routine, const char* what, int64_t needed, size_t held) {
  if (needed > static_cast<int64_t>(held)) out_of_bounds(routine, what, needed, int64_t(held));
}

// Offset of the first element of a walk (the far end for a negative increment).
int64_t start_of(int32_t n, int32_t inc) {
  // For n = 3 and inc = -2 the walk starts at offset 4 and visits 4, 2, 0; starting at 0 it would
  // run in front of the array.
  return inc < 0 ? (1 - static_cast<int64_t>(n)) * inc : 0;
}

// The kernels below take raw pointers to checked memory; names and loops follow the reference.

double ddot_raw(int32_t n, const double* dx, int32_t incx, const double* dy, int32_t incy) {
  double dtemp = 0.0;
  if (n <= 0) return dtemp;
  if (incx == 1 && incy == 1) {
    // The n % 5 leftovers come first, then blocks of five: n = 7 takes elements 0 and 1, then 2 to
    // 6. The sum in a block associates from the left beginning with dtemp, so the additions run in
    // the order of a plain loop; adding up the five products separately would change the rounding.
    int32_t m = n % 5;
    for (int32_t i = 0; i < m; ++i) dtemp = dtemp + dx[i] * dy[i];
    if (n < 5) return dtemp;
    for (int32_t i = m; i < n; i += 5) {
      dtemp = dtemp + dx[i] * dy[i] + dx[i + 1] * dy[i + 1] + dx[i + 2] * dy[i + 2] +
              dx[i + 3] * dy[i + 3] + dx[i + 4] * dy[i + 4];
    }
    return dtemp;
  }
  int64_t ix = start_of(n, incx);
  int64_t iy = start_of(n, incy);
  for (int32_t i = 0; i < n; ++i) {
    dtemp = dtemp + dx[ix] * dy[iy];
    ix += incx;
    iy += incy;
  }
  return dtemp;
}

void daxpy_raw(int32_t n, double da, const double* dx, int32_t incx, double* dy, int32_t incy) {
  if (n <= 0) return;
  if (da == 0.0) return;
  if (incx == 1 && incy == 1) {
    int32_t m = n % 4;
    for (int32_t i = 0; i < m; ++i) dy[i] = dy[i] + da * dx[i];
    if (n < 4) return;
    for (int32_t i = m; i < n; i += 4) {
      dy[i] = dy[i] + da * dx[i];
      dy[i + 1] = dy[i + 1] + da * dx[i + 1];
      dy[i + 2] = dy[i + 2] + da * dx[i + 2];
      dy[i + 3] = dy[i + 3] + da * dx[i + 3];
    }
    return;
  }
  int64_t ix = start_of(n, incx);
  int64_t iy = start_of(n, incy);
  for (int32_t i = 0; i < n; ++i) {
    dy[iy] = dy[iy] + da * dx[ix];
    ix += incx;
    iy += incy;
  }
}

void dscal_raw(int32_t n, double da, double* dx, int32_t incx) {
  if (n <= 0) return;
  if (incx == 1) {
    int32_t m = n % 5;
    for (int32_t i = 0; i < m; ++i) dx[i] = da * dx[i];
    if (n < 5) return;
    for (int32_t i = m; i < n; i += 5) {
      dx[i] = da * dx[i];
      dx[i + 1] = da * dx[i + 1];
      dx[i + 2] = da * dx[i + 2];
      dx[i + 3] = da * dx[i + 3];
      dx[i + 4] = da * dx[i + 4];
    }
    return;
  }
  int64_t ix = start_of(n, incx);
  for (int32_t i = 0; i < n; ++i) {
    dx[ix] = da * dx[ix];
    ix += incx;
  }
}

int32_t idamax_raw(int32_t n, const double* dx, int32_t incx) {
  if (n < 1) return 0;
  if (n == 1) return 1;
  int64_t ix = start_of(n, incx);
  int32_t best = 1;
  double dmax = std::fabs(dx[ix]);
  for (int32_t i = 2; i <= n; ++i) {
    ix += incx;
    // Strictly greater keeps the first of equal magnitudes, which settles the pivot row on ties:
    // 2, -5, 5 gives 2.
    if (std::fabs(dx[ix]) > dmax) {
      best = i;
      dmax = std::fabs(dx[ix]);
    }
  }
  return best;
}

void require_matrix(const char* routine, std::span<const double> a, int32_t lda, int32_t n,
                    int32_t rows_in_last_column) {
  if (n < 0) bad_argument(routine, "n is negative");
  if (n == 0) return;
  // The last column counts only down to its last used row, not to lda: with lda = 5, n = 3 and
  // three rows, 2*5 + 3 = 13 elements are enough.
  require(routine, "the matrix",
          (static_cast<int64_t>(n) - 1) * lda + rows_in_last_column, a.size());
}

void require_pivots(const char* routine, std::span<const int32_t> ipvt, int32_t n) {
  require(routine, "the pivot vector", n, ipvt.size());
  // The solves index b with these entries for reading and writing, so all of them are checked
  // before the first swap.
  for (int32_t k = 0; k < n; ++k) {
    if (ipvt[k] < 1 || ipvt[k] > n) bad_argument(routine, "a pivot names a row outside 1..n");
  }
}

void require_band(const char* routine, std::span<const double> abd, int32_t lda, int32_t n,
                  int32_t ml, int32_t mu) {
  if (ml < 0 || mu < 0) bad_argument(routine, "ml or mu is negative");
  // Once this test has passed, ml + mu + 1 is at most lda, so the 32-bit sum passed on below
  // cannot overflow. That sum is also the band row of the diagonal, the lowest row in use in the
  // last column.
  if (static_cast<int64_t>(lda) < 2 * static_cast<int64_t>(ml) + mu + 1) {
    bad_argument(routine, "lda is below 2*ml+mu+1");
  }
  require_matrix(routine, abd, lda, n, ml + mu + 1);
}

}  // namespace

double ddot(int32_t n, std::span<const double> dx, int32_t incx, std::span<const double> dy,
            int32_t incy) {
  require("ddot", "x", vector_extent(n, incx), dx.size());
  require("ddot", "y", vector_extent(n, incy), dy.size());
  return ddot_raw(n, dx.data(), incx, dy.data(), incy);
}

void daxpy(int32_t n, double da, std::span<const double> dx, int32_t incx, std::span<double> dy,
           int32_t incy) {
  require("daxpy", "x", vector_extent(n, incx), dx.size());
  require("daxpy", "y", vector_extent(n, incy), dy.size());
  daxpy_raw(n, da, dx.data(), incx, dy.data(), incy);
}

void dscal(int32_t n, double da, std::span<double> dx, int32_t incx) {
  require("dscal", "x", vector_extent(n, incx), dx.size());
  dscal_raw(n, da, dx.data(), incx);
}

int32_t idamax(int32_t n, std::span<const double> dx, int32_t incx) {
  require("idamax", "x", vector_extent(n, incx), dx.size());
  return idamax_raw(n, dx.data(), incx);
}

double dnrm2(int32_t n, std::span<const double> dx, int32_t incx) {
  require("dnrm2", "x", vector_extent(n, incx), dx.size());
  if (n < 1) return 0.0;
  constexpr double cutlo = 8.232e-11;
  constexpr double cuthi = 1.304e19;
  const double* x = dx.data();
  int64_t pos = start_of(n, incx);
  // Phases of the reference method: 1 leading zeros, 2 small elements summed relative to the
  // largest so far, 3 mid-range elements summed plainly, 4 large elements summed relative to
  // the largest.
  enum class Phase { zeros, small, large };
  Phase phase = Phase::zeros;
  double sum = 0.0;
  double xmax = 0.0;
  int32_t i = 0;
  while (i < n) {
    double xi = x[pos];
    if (phase == Phase::zeros) {
      // The jump leaves i and pos on the current element, because the mid-range loop tests and
      // adds it itself.
      if (std::fabs(xi) > cutlo) goto mid_range;
      if (xi == 0.0) {
        ++i;
        pos += incx;
        continue;
      }
      phase = Phase::small;
      xmax = std::fabs(xi);
      sum = sum + (xi / xmax) * (xi / xmax);
      ++i;
      pos += incx;
      continue;
    }
    if (phase == Phase::small && std::fabs(xi) > cutlo) {
      // Up to here sum was relative to xmax squared; multiplying back turns it into the plain sum
      // of squares that the mid-range loop continues.
      sum = (sum * xmax) * xmax;
      goto mid_range;
    }
    // Phases 2 and 4 share this scaled accumulation.
    if (std::fabs(xi) > xmax) {
      // The new largest element becomes the unit: the old sum is rescaled to it and the element
      // itself counts 1. For 3e-11 and 4e-11, sum goes from 1 to 1 + 0.75*0.75 = 1.5625 with xmax
      // = 4e-11, and the result is 4e-11 * 1.25 = 5e-11.
      sum = 1.0 + sum * ((xmax / xi) * (xmax / xi));
      xmax = std::fabs(xi);
    } else {
      sum = sum + (xi / xmax) * (xi / xmax);
    }
    ++i;
    pos += incx;
    continue;

  mid_range : {
    // Squares of n elements below hitest add up to less than cuthi*cuthi/n, far from overflow. The
    // cast to float rounds large n (above 2^24), so removing it can shift the threshold and with
    // it the last digits of a result.
    const double hitest = cuthi / static_cast<double>(static_cast<float>(n));
    for (; i < n; ++i, pos += incx) {
      double xj = x[pos];
      if (std::fabs(xj) >= hitest) break;
      sum = sum + xj * xj;
    }
    if (i == n) return std::sqrt(sum);
    // Prepare for phase 4 with the element that broke the mid-range loop.
    double xj = x[pos];
    phase = Phase::large;
    // Divided twice, because xj * xj itself may overflow, as it does for 1e200. From here on the
    // phase stays large, and smaller elements that follow are added relative to xmax too.
    sum = (sum / xj) / xj;
    xmax = std::fabs(xj);
    sum = sum + (xj / xmax) * (xj / xmax);
    ++i;
    pos += incx;
  }
  }
  // Vectors that end in the small or large phase arrive here, and so do vectors of zeros, for
  // which xmax and sum are still 0.
  return xmax * std::sqrt(sum);
}

void dgefa(std::span<double> a_view, int32_t lda, int32_t n, std::span<int32_t> ipvt,
           int32_t& info) {
  if (lda < n) bad_argument("dgefa", "lda is below n");
  require_matrix("dgefa", a_view, lda, n, n);
  require("dgefa", "the pivot vector", n, ipvt.size());
  info = 0;
  if (n == 0) return;
  double* a = a_view.data();
  auto at = [&](int32_t i, int32_t j) -> double& {  // 1-based
    return a[(static_cast<int64_t>(j) - 1) * lda + (i - 1)];
  };
  // Traced for the columns (1, 3) and (2, 4): k = 1 picks row 2, stores the multiplier -1/3 below
  // the pivot 3 and turns the second column into 4 and 2 + 4 * (-1/3) = 2/3. ipvt is then 2, 2 and
  // info 0.
  for (int32_t k = 1; k <= n - 1; ++k) {
    int32_t l = idamax_raw(n - k + 1, &at(k, k), 1) + k - 1;
    ipvt[k - 1] = l;
    // If even the largest candidate is zero, the column is already clear below the diagonal and
    // needs no elimination. ipvt was set before this test, so the pivot vector stays valid for the
    // solves.
    if (at(l, k) == 0.0) {
      info = k;
      continue;
    }
    if (l != k) {
      double t = at(l, k);
      at(l, k) = at(k, k);
      at(k, k) = t;
    }
    double t = -1.0 / at(k, k);
    dscal_raw(n - k, t, &at(k + 1, k), 1);
    for (int32_t j = k + 1; j <= n; ++j) {
      // t takes the pivot row's entry of column j before the swap overwrites it, and then serves
      // as the factor of the update.
      t = at(l, j);
      if (l != k) {
        at(l, j) = at(k, j);
        at(k, j) = t;
      }
      daxpy_raw(n - k, t, &at(k + 1, k), 1, &at(k + 1, j), 1);
    }
  }
  ipvt[n - 1] = n;
  if (at(n, n) == 0.0) info = n;
}

void dgesl(std::span<const double> a_view, int32_t lda, int32_t n, std::span<const int32_t> ipvt,
           std::span<double> b_view, int32_t job) {
  if (lda < n) bad_argument("dgesl", "lda is below n");
  require_matrix("dgesl", a_view, lda, n, n);
  require_pivots("dgesl", ipvt, n);
  require("dgesl", "b", n, b_view.size());
  if (n == 0) return;
  const double* a = a_view.data();
  double* b0 = b_view.data();
  auto b = [b0](int32_t k) -> double& { return b0[k - 1]; };  // 1-based
  auto col = [&](int32_t i, int32_t j) { return &a[(static_cast<int64_t>(j) - 1) * lda + (i - 1)]; };
  if (job == 0) {
    // Forward elimination with L. Each swap must come right before its own column's update:
    // earlier multipliers were not moved by later swaps, so permuting b in one go beforehand would
    // pair them with the wrong rows.
    for (int32_t k = 1; k <= n - 1; ++k) {
      int32_t l = ipvt[k - 1];
      double t = b(l);
      if (l != k) {
        b(l) = b(k);
        b(k) = t;
      }
      daxpy_raw(n - k, t, col(k + 1, k), 1, &b(k + 1), 1);
    }
    // Back substitution by columns: once b(k) is final, its share is taken out of the rows above.
    // With the factors traced in dgefa and b = (5, 11), the loop above leaves (11, 4/3), and this
    // one gives 2 and then (11 - 8) / 3 = 1.
    for (int32_t kb = 1; kb <= n; ++kb) {
      int32_t k = n + 1 - kb;
      b(k) = b(k) / *col(k, k);
      double t = -b(k);
      daxpy_raw(k - 1, t, col(1, k), 1, &b(1), 1);
    }
    return;
  }
  // The transposed system takes the factors in the opposite order: U's transpose forwards here,
  // then L's transpose backwards, with each swap after its dot product.
  for (int32_t k = 1; k <= n; ++k) {
    double t = ddot_raw(k - 1, col(1, k), 1, &b(1), 1);
    b(k) = (b(k) - t) / *col(k, k);
  }
  for (int32_t kb = 1; kb <= n - 1; ++kb) {
    int32_t k = n - kb;
    b(k) = b(k) + ddot_raw(n - k, col(k + 1, k), 1, &b(k + 1), 1);
    int32_t l = ipvt[k - 1];
    if (l != k) {
      double t = b(l);
      b(l) = b(k);
      b(k) = t;
    }
  }
}

void dgbfa(std::span<double> abd_view, int32_t lda, int32_t n, int32_t ml, int32_t mu,
           std::span<int32_t> ipvt, int32_t& info) {
  require_band("dgbfa", abd_view, lda, n, ml, mu);
  require("dgbfa", "the pivot vector", n, ipvt.size());
  info = 0;
  if (n == 0) return;
  double* abd = abd_view.data();
  auto at = [&](int32_t i, int32_t j) -> double& {  // 1-based band row i of column j
    return abd[(static_cast<int64_t>(j) - 1) * lda + (i - 1)];
  };
  const int32_t m = ml + mu + 1;
  // Zero the initial fill-in columns.
  const int32_t j0 = mu + 2;
  const int32_t j1 = std::min(n, m) - 1;
  // Only columns from mu + 2 on have fill-in rows that belong to the matrix. For n = 6, ml = 2, mu
  // = 1 (m = 4) this clears row 2 of column 3, and column 4 follows at k = 1.
  for (int32_t jz = j0; jz <= j1; ++jz) {
    for (int32_t i = m + 1 - jz; i <= ml; ++i) at(i, jz) = 0.0;
  }
  int32_t jz = j1;
  int32_t ju = 0;
  for (int32_t k = 1; k <= n - 1; ++k) {
    // Zero the next fill-in column.
    ++jz;
    // This has to precede the zero-pivot exit below, so that jz advances at every k and no fill-in
    // column is left with old workspace contents.
    if (jz <= n) {
      for (int32_t i = 1; i <= ml; ++i) at(i, jz) = 0.0;
    }
    const int32_t lm = std::min(ml, n - k);
    int32_t l = idamax_raw(lm + 1, &at(m, k), 1) + m - 1;
    // l is a band row, and ipvt stores the matrix row: with m = 4, k = 3 and l = 5 the pivot is
    // row 4.
    ipvt[k - 1] = l + k - m;
    if (at(l, k) == 0.0) {
      info = k;
      continue;
    }
    if (l != m) {
      double t = at(l, k);
      at(l, k) = at(m, k);
      at(m, k) = t;
    }
    double t = -1.0 / at(m, k);
    dscal_raw(lm, t, &at(m + 1, k), 1);
    // Row ipvt(k) reaches to column mu + ipvt(k), so a swap may widen the part to update. The
    // maximum keeps the reach of earlier swaps, whose rows may still extend further right.
    ju = std::min(std::max(ju, mu + ipvt[k - 1]), n);
    int32_t mm = m;
    for (int32_t j = k + 1; j <= ju; ++j) {
      // One column to the right, the same matrix row lies one band row higher, so the pivot row l
      // and the diagonal's row mm both move up.
      --l;
      --mm;
      t = at(l, j);
      if (l != mm) {
        at(l, j) = at(mm, j);
        at(mm, j) = t;
      }
      daxpy_raw(lm, t, &at(m + 1, k), 1, &at(mm + 1, j), 1);
    }
  }
  ipvt[n - 1] = n;
  if (at(m, n) == 0.0) info = n;
}

void dgbsl(std::span<const double> abd_view, int32_t lda, int32_t n, int32_t ml, int32_t mu,
           std::span<const int32_t> ipvt, std::span<double> b_view, int32_t job) {
  require_band("dgbsl", abd_view, lda, n, ml, mu);
  require_pivots("dgbsl", ipvt, n);
  require("dgbsl", "b", n, b_view.size());
  if (n == 0) return;
  const double* abd = abd_view.data();
  double* b0 = b_view.data();
  auto b = [b0](int32_t k) -> double& { return b0[k - 1]; };  // 1-based
  auto col = [&](int32_t i, int32_t j) {
    return &abd[(static_cast<int64_t>(j) - 1) * lda + (i - 1)];
  };
  const int32_t m = mu + ml + 1;
  if (job == 0) {
    // With ml = 0 there are no multipliers, and the factorisation had one candidate per column, so
    // no rows were swapped.
    if (ml != 0) {
      for (int32_t k = 1; k <= n - 1; ++k) {
        int32_t lm = std::min(ml, n - k);
        int32_t l = ipvt[k - 1];
        double t = b(l);
        if (l != k) {
          b(l) = b(k);
          b(k) = t;
        }
        daxpy_raw(lm, t, col(m + 1, k), 1, &b(k + 1), 1);
      }
    }
    for (int32_t kb = 1; kb <= n; ++kb) {
      int32_t k = n + 1 - kb;
      b(k) = b(k) / *col(m, k);
      // Column k of U holds up to ml + mu elements above the diagonal, since swaps widen it beyond
      // mu. For m = 4, k = 2 gives lm = 1, la = 3, lb = 1, and k = 6 gives lm = 3, la = 1, lb = 3.
      int32_t lm = std::min(k, m) - 1;
      int32_t la = m - lm;
      int32_t lb = k - lm;
      double t = -b(k);
      daxpy_raw(lm, t, col(la, k), 1, &b(lb), 1);
    }
    return;
  }
  for (int32_t k = 1; k <= n; ++k) {
    int32_t lm = std::min(k, m) - 1;
    int32_t la = m - lm;
    int32_t lb = k - lm;
    double t = ddot_raw(lm, col(la, k), 1, &b(lb), 1);
    b(k) = (b(k) - t) / *col(m, k);
  }
  if (ml != 0) {
    for (int32_t kb = 1; kb <= n - 1; ++kb) {
      int32_t k = n - kb;
      int32_t lm = std::min(ml, n - k);
      // Added rather than subtracted, because the stored multipliers are already negated. The swap
      // follows, undoing the factorisation's row exchanges from last to first.
      b(k) = b(k) + ddot_raw(lm, col(m + 1, k), 1, &b(k + 1), 1);
      int32_t l = ipvt[k - 1];
      if (l != k) {
        double t = b(l);
        b(l) = b(k);
        b(k) = t;
      }
    }
  }
}

}  // namespace daskr::linpack
