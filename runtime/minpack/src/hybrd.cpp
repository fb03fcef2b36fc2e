// Powell's hybrid method. The routines below keep the names and the order of floating-point
// operations of the published HYBRD, HYBRJ, QRFAC, QFORM, DOGLEG, R1UPDT, R1MPYQ and ENORM, so
// that the port reproduces the published iterates; indices are 0-based.

#include "minpack/hybrd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace minpack {
namespace {

constexpr double epsmch = 2.220446049250313e-16;
constexpr double giant = 1.7976931348623157e308;
constexpr double p1 = 0.1, p5 = 0.5, p001 = 0.001, p0001 = 0.0001, p25 = 0.25;

[[noreturn]] void contract_violation(const char* what) {
  std::fprintf(stderr, "minpack::hybrd_common: %s\n", what);
  std::abort();
}

// The norm with the range limits of the current call; see EnormRanges.
thread_local EnormRanges ranges = published_enorm_ranges;

double enorm_n(std::size_t n, const double* x) {
  const double rdwarf = ranges.rdwarf, rgiant = ranges.rgiant;
  double s1 = 0, s2 = 0, s3 = 0, x1max = 0, x3max = 0;
  const double agiant = rgiant / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double xabs = std::fabs(x[i]);
    if (xabs > rdwarf && xabs < agiant) {
      s2 += xabs * xabs;
    } else if (xabs <= rdwarf) {
      if (xabs > x3max) {
        const double r = x3max / xabs;
        s3 = 1 + s3 * (r * r);
        x3max = xabs;
      } else if (xabs != 0) {
        const double r = xabs / x3max;
        s3 += r * r;
      }
    } else {
      if (xabs > x1max) {
        const double r = x1max / xabs;
        s1 = 1 + s1 * (r * r);
        x1max = xabs;
      } else {
        const double r = xabs / x1max;
        s1 += r * r;
      }
    }
  }
  if (s1 != 0) return x1max * std::sqrt(s1 + (s2 / x1max) / x1max);
  if (s2 != 0) {
    if (s2 >= x3max) return std::sqrt(s2 * (1 + (x3max / s2) * (x3max * s3)));
    return std::sqrt(x3max * ((s2 / x3max) + (x3max * s3)));
  }
  return x3max * std::sqrt(s3);
}

// Householder QR of the n-by-n matrix a without pivoting. On return the lower trapezoid holds
// the reflection vectors, the strict upper triangle the off-diagonal part of R; rdiag receives
// the diagonal of R and acnorm the column norms of the input.
void qrfac(std::size_t n, double* a, double* rdiag, double* acnorm) {
  for (std::size_t j = 0; j < n; ++j) {
    acnorm[j] = enorm_n(n, a + j * n);
    rdiag[j] = acnorm[j];
  }
  for (std::size_t j = 0; j < n; ++j) {
    double* aj = a + j * n;
    double ajnorm = enorm_n(n - j, aj + j);
    if (ajnorm != 0) {
      if (aj[j] < 0) ajnorm = -ajnorm;
      for (std::size_t i = j; i < n; ++i) aj[i] /= ajnorm;
      aj[j] += 1;
      for (std::size_t k = j + 1; k < n; ++k) {
        double* ak = a + k * n;
        double sum = 0;
        for (std::size_t i = j; i < n; ++i) sum += aj[i] * ak[i];
        const double temp = sum / aj[j];
        for (std::size_t i = j; i < n; ++i) ak[i] -= temp * aj[i];
      }
    }
    rdiag[j] = -ajnorm;
  }
}

// Accumulates the orthogonal factor Q of qrfac in place of the reflections.
void qform(std::size_t n, double* q, double* wa) {
  for (std::size_t j = 1; j < n; ++j)
    for (std::size_t i = 0; i < j; ++i) q[j * n + i] = 0;
  for (std::size_t l = 0; l < n; ++l) {
    const std::size_t k = n - 1 - l;
    double* qk = q + k * n;
    for (std::size_t i = k; i < n; ++i) {
      wa[i] = qk[i];
      qk[i] = 0;
    }
    qk[k] = 1;
    if (wa[k] != 0) {
      for (std::size_t j = k; j < n; ++j) {
        double* qj = q + j * n;
        double sum = 0;
        for (std::size_t i = k; i < n; ++i) sum += qj[i] * wa[i];
        const double temp = sum / wa[k];
        for (std::size_t i = k; i < n; ++i) qj[i] -= temp * wa[i];
      }
    }
  }
}

// The dogleg step x for the packed upper triangle r (by rows), scale diag, Q^T b = qtb and trust
// radius delta.
void dogleg(std::size_t n, const double* r, const double* diag, const double* qtb, double delta,
            double* x, double* wa1, double* wa2) {
  // Gauss-Newton direction by back substitution.
  std::size_t jj = n * (n + 1) / 2;  // one past the last element, as the 1-based jj - 1
  for (std::size_t k = 1; k <= n; ++k) {
    const std::size_t j = n - k;
    jj -= k;
    std::size_t l = jj + 1;
    double sum = 0;
    for (std::size_t i = j + 1; i < n; ++i) {
      sum += r[l] * x[i];
      ++l;
    }
    double temp = r[jj];
    if (temp == 0) {
      std::size_t ll = j;
      for (std::size_t i = 0; i <= j; ++i) {
        temp = std::max(temp, std::fabs(r[ll]));
        ll += n - i - 1;
      }
      temp = epsmch * temp;
      if (temp == 0) temp = epsmch;
    }
    x[j] = (qtb[j] - sum) / temp;
  }
  for (std::size_t j = 0; j < n; ++j) {
    wa1[j] = 0;
    wa2[j] = diag[j] * x[j];
  }
  const double qnorm = enorm_n(n, wa2);
  if (qnorm <= delta) return;

  // Scaled gradient direction.
  std::size_t l = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const double temp = qtb[j];
    for (std::size_t i = j; i < n; ++i) {
      wa1[i] += r[l] * temp;
      ++l;
    }
    wa1[j] /= diag[j];
  }
  const double gnorm = enorm_n(n, wa1);
  double sgnorm = 0;
  double alpha = delta / qnorm;
  if (gnorm != 0) {
    for (std::size_t j = 0; j < n; ++j) wa1[j] = (wa1[j] / gnorm) / diag[j];
    l = 0;
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0;
      for (std::size_t i = j; i < n; ++i) {
        sum += r[l] * wa1[i];
        ++l;
      }
      wa2[j] = sum;
    }
    const double temp = enorm_n(n, wa2);
    sgnorm = (gnorm / temp) / temp;
    alpha = 0;
    if (sgnorm < delta) {
      const double bnorm = enorm_n(n, qtb);
      double t = (bnorm / gnorm) * (bnorm / qnorm) * (sgnorm / delta);
      const double dq = delta / qnorm, sd = sgnorm / delta;
      t = t - dq * (sd * sd) + std::sqrt((t - dq) * (t - dq) + (1 - dq * dq) * (1 - sd * sd));
      alpha = (dq * (1 - sd * sd)) / t;
    }
  }
  const double temp = (1 - alpha) * std::min(sgnorm, delta);
  for (std::size_t j = 0; j < n; ++j) x[j] = temp * wa1[j] + alpha * x[j];
}

// Rank-1 update of the packed upper triangle s (n-by-n, by rows): s + u v^T re-triangularised by
// Givens rotations, whose data are left in v and w. Returns whether the result is singular.
bool r1updt(std::size_t n, double* s, const double* u, double* v, double* w) {
  // 1-based jj of the published code, minus 1.
  std::size_t jj = (n * (2 * n - n + 1)) / 2 - 1;
  std::size_t l = jj;
  for (std::size_t i = n - 1; i < n; ++i) {
    w[i] = s[l];
    ++l;
  }
  // Rotate v into a multiple of the n-th unit vector, introducing a spike into w.
  for (std::size_t nmj = 1; nmj < n; ++nmj) {
    const std::size_t j = n - 1 - nmj;
    jj -= n - j;
    w[j] = 0;
    if (v[j] != 0) {
      double cs, sn, tau;
      if (std::fabs(v[n - 1]) < std::fabs(v[j])) {
        const double cotan = v[n - 1] / v[j];
        sn = p5 / std::sqrt(p25 + p25 * (cotan * cotan));
        cs = sn * cotan;
        tau = 1;
        if (std::fabs(cs) * giant > 1) tau = 1 / cs;
      } else {
        const double tn = v[j] / v[n - 1];
        cs = p5 / std::sqrt(p25 + p25 * (tn * tn));
        sn = cs * tn;
        tau = sn;
      }
      v[n - 1] = sn * v[j] + cs * v[n - 1];
      v[j] = tau;
      l = jj;
      for (std::size_t i = j; i < n; ++i) {
        const double temp = cs * s[l] - sn * w[i];
        w[i] = sn * s[l] + cs * w[i];
        s[l] = temp;
        ++l;
      }
    }
  }
  // Add the spike from the rank-1 update.
  for (std::size_t i = 0; i < n; ++i) w[i] += v[n - 1] * u[i];
  // Eliminate the spike.
  bool sing = false;
  for (std::size_t j = 0; j + 1 < n; ++j) {
    if (w[j] != 0) {
      double cs, sn, tau;
      if (std::fabs(s[jj]) < std::fabs(w[j])) {
        const double cotan = s[jj] / w[j];
        sn = p5 / std::sqrt(p25 + p25 * (cotan * cotan));
        cs = sn * cotan;
        tau = 1;
        if (std::fabs(cs) * giant > 1) tau = 1 / cs;
      } else {
        const double tn = w[j] / s[jj];
        cs = p5 / std::sqrt(p25 + p25 * (tn * tn));
        sn = cs * tn;
        tau = sn;
      }
      l = jj;
      for (std::size_t i = j; i < n; ++i) {
        const double temp = cs * s[l] + sn * w[i];
        w[i] = -sn * s[l] + cs * w[i];
        s[l] = temp;
        ++l;
      }
      w[j] = tau;
    }
    if (s[jj] == 0) sing = true;
    jj += n - j;
  }
  l = jj;
  for (std::size_t i = n - 1; i < n; ++i) {
    s[l] = w[i];
    ++l;
  }
  if (s[jj] == 0) sing = true;
  return sing;
}

struct Rotation {
  double cs, sn;
};

// The rotation whose tau r1updt stored: tau is the sine when at most 1, else 1/cosine.
Rotation stored_rotation(double tau) {
  if (std::fabs(tau) > 1) {
    const double cs = 1 / tau;
    return {cs, std::sqrt(1 - cs * cs)};
  }
  return {std::sqrt(1 - tau * tau), tau};
}

// Applies the rotations recorded by r1updt in v and w to the m-by-n matrix a (leading dimension
// lda) from the right.
void r1mpyq(std::size_t m, std::size_t n, double* a, std::size_t lda, const double* v,
            const double* w) {
  if (n < 2) return;
  double* an = a + (n - 1) * lda;
  for (std::size_t nmj = 1; nmj < n; ++nmj) {
    const std::size_t j = n - 1 - nmj;
    const auto [cs, sn] = stored_rotation(v[j]);
    double* aj = a + j * lda;
    for (std::size_t i = 0; i < m; ++i) {
      const double temp = cs * aj[i] - sn * an[i];
      an[i] = sn * aj[i] + cs * an[i];
      aj[i] = temp;
    }
  }
  for (std::size_t j = 0; j + 1 < n; ++j) {
    const auto [cs, sn] = stored_rotation(w[j]);
    double* aj = a + j * lda;
    for (std::size_t i = 0; i < m; ++i) {
      const double temp = cs * aj[i] + sn * an[i];
      an[i] = -sn * aj[i] + cs * an[i];
      aj[i] = temp;
    }
  }
}

}  // namespace

double enorm(std::span<const double> v) {
  return enorm_n(v.size(), v.data());
}

namespace detail {

// Runs f with other range limits for the norm, restoring the published ones afterwards.
template <class F>
auto with_ranges(EnormRanges r, F&& f) {
  struct Restore {
    ~Restore() { ranges = published_enorm_ranges; }
  } restore;
  ranges = r;
  return f();
}

double enorm_with_ranges(EnormRanges r, std::span<const double> v) {
  return with_ranges(r, [&] { return enorm_n(v.size(), v.data()); });
}

HybrdStatus hybrd_common_with_ranges(EnormRanges r, const Residuals& fcn, const Jacobian& jac,
                                     HybrdOptions& options, std::size_t n, std::span<double> x,
                                     std::span<double> fvec, double xtol, int maxfev, double epsfcn,
                                     double factor) {
  return with_ranges(
      r, [&] { return hybrd_common(fcn, jac, options, n, x, fvec, xtol, maxfev, epsfcn, factor); });
}

}  // namespace detail

HybrdStatus hybrd_common(const Residuals& fcn, const Jacobian& jac, HybrdOptions& options,
                         std::size_t n, std::span<double> x, std::span<double> fvec, double xtol,
                         int maxfev, double epsfcn, double factor) {
  if (x.size() < n || fvec.size() < n) contract_violation("x and fvec must hold n values");
  if (!options.diag.empty() && options.diag.size() < n)
    contract_violation("diag must hold at least n values");
  if (!options.jacobian_out.empty() && options.jacobian_out.size() != n * n)
    contract_violation("jacobian_out must hold exactly n*n values");

  const bool given_scale = !options.diag.empty();
  auto aborted = [&] { return options.abort && options.abort(); };

  // Work storage of this call: the Jacobian (later Q), packed R, and six n-vectors.
  std::vector<double> fjac(n * n), r(n * (n + 1) / 2), diag(n), qtf(n), wa1(n), wa2(n), wa3(n),
      wa4(n);
  if (given_scale) std::copy_n(options.diag.begin(), n, diag.begin());
  const std::span<const double> xs(x.data(), n);
  const std::span<double> fs(fvec.data(), n);

  fcn(xs, fs);
  long nfev = 1;
  if (aborted()) return HybrdStatus::aborted;
  double fnorm = enorm_n(n, fvec.data());

  int iter = 1, ncsuc = 0, ncfail = 0, nslow1 = 0, nslow2 = 0;
  double delta = 0, xnorm = 0;

  for (;;) {  // outer loop: a new Jacobian
    bool jeval = true;
    if (jac) {
      jac(xs, std::span<double>(fjac));
    } else {
      const double eps = std::sqrt(std::max(epsfcn, epsmch));
      for (std::size_t j = 0; j < n; ++j) {
        const double temp = x[j];
        const double m = std::max(std::fabs(temp), std::fabs(epsfcn * fvec[j]));
        double h = std::max(eps * m, eps);
        if (fvec[j] < 0) h = -h;
        h = (temp + h) - temp;
        x[j] = temp + h;
        fcn(xs, std::span<double>(wa1));
        x[j] = temp;
        double* col = fjac.data() + j * n;
        for (std::size_t i = 0; i < n; ++i) col[i] = (wa1[i] - fvec[i]) / h;
      }
      nfev += static_cast<long>(n);
    }
    if (aborted()) return HybrdStatus::aborted;
    if (!options.jacobian_out.empty())
      std::copy(fjac.begin(), fjac.end(), options.jacobian_out.begin());

    qrfac(n, fjac.data(), wa1.data(), wa2.data());

    if (iter == 1) {
      if (!given_scale) {
        for (std::size_t j = 0; j < n; ++j) diag[j] = wa2[j] == 0 ? 1 : wa2[j];
      }
      for (std::size_t j = 0; j < n; ++j) wa3[j] = diag[j] * x[j];
      xnorm = enorm_n(n, wa3.data());
      delta = factor * xnorm;
      if (delta == 0) delta = factor;
    }

    // qtf = Q^T fvec.
    for (std::size_t i = 0; i < n; ++i) qtf[i] = fvec[i];
    for (std::size_t j = 0; j < n; ++j) {
      const double* col = fjac.data() + j * n;
      if (col[j] != 0) {
        double sum = 0;
        for (std::size_t i = j; i < n; ++i) sum += col[i] * qtf[i];
        const double temp = -sum / col[j];
        for (std::size_t i = j; i < n; ++i) qtf[i] += col[i] * temp;
      }
    }

    // R into packed storage (by rows); a zero diagonal marks the factor singular.
    for (std::size_t j = 0; j < n; ++j) {
      std::size_t l = j;
      for (std::size_t i = 0; i < j; ++i) {
        r[l] = fjac[j * n + i];
        l += n - i - 1;
      }
      r[l] = wa1[j];
    }

    qform(n, fjac.data(), wa1.data());

    if (!given_scale) {
      for (std::size_t j = 0; j < n; ++j) diag[j] = std::max(diag[j], wa2[j]);
    }

    for (;;) {  // inner loop: trial steps on the current factorisation
      dogleg(n, r.data(), diag.data(), qtf.data(), delta, wa1.data(), wa2.data(), wa3.data());
      for (std::size_t j = 0; j < n; ++j) {
        wa1[j] = -wa1[j];
        wa2[j] = x[j] + wa1[j];
        wa3[j] = diag[j] * wa1[j];
      }
      const double pnorm = enorm_n(n, wa3.data());
      if (iter == 1) delta = std::min(delta, pnorm);

      fcn(std::span<const double>(wa2), std::span<double>(wa4));
      ++nfev;
      if (aborted()) return HybrdStatus::aborted;
      const double fnorm1 = enorm_n(n, wa4.data());

      double actred = -1;
      if (fnorm1 < fnorm) {
        const double t = fnorm1 / fnorm;
        actred = 1 - t * t;
      }
      std::size_t l = 0;
      for (std::size_t i = 0; i < n; ++i) {
        double sum = 0;
        for (std::size_t j = i; j < n; ++j) {
          sum += r[l] * wa1[j];
          ++l;
        }
        wa3[i] = qtf[i] + sum;
      }
      const double temp = enorm_n(n, wa3.data());
      double prered = 0;
      if (temp < fnorm) {
        const double t = temp / fnorm;
        prered = 1 - t * t;
      }
      double ratio = 0;
      if (prered > 0) ratio = actred / prered;

      if (ratio < p1) {
        ncsuc = 0;
        ++ncfail;
        delta = p5 * delta;
      } else {
        ncfail = 0;
        ++ncsuc;
        if (ratio >= p5 || ncsuc > 1) delta = std::max(delta, pnorm / p5);
        if (std::fabs(ratio - 1) <= p1) delta = pnorm / p5;
      }

      if (ratio >= p0001) {
        for (std::size_t j = 0; j < n; ++j) {
          x[j] = wa2[j];
          wa2[j] = diag[j] * x[j];
          fvec[j] = wa4[j];
        }
        xnorm = enorm_n(n, wa2.data());
        fnorm = fnorm1;
        ++iter;
      }

      ++nslow1;
      if (actred >= p001) nslow1 = 0;
      if (jeval) ++nslow2;
      if (actred >= p1) nslow2 = 0;

      if (delta <= xtol * xnorm || fnorm == 0) return HybrdStatus::converged;
      if (nfev >= maxfev) return HybrdStatus::max_evaluations;
      if (p1 * std::max(p1 * delta, pnorm) <= epsmch * xnorm) return HybrdStatus::xtol_too_small;
      if (nslow2 == 5 || nslow1 == 10) return HybrdStatus::no_progress;

      if (ncfail == 2) break;

      // Broyden rank-1 update of R, Q and qtf.
      for (std::size_t j = 0; j < n; ++j) {
        const double* col = fjac.data() + j * n;
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += col[i] * wa4[i];
        wa2[j] = (sum - wa3[j]) / pnorm;
        wa1[j] = diag[j] * ((diag[j] * wa1[j]) / pnorm);
        if (ratio >= p0001) qtf[j] = sum;
      }
      r1updt(n, r.data(), wa1.data(), wa2.data(), wa3.data());
      r1mpyq(n, n, fjac.data(), n, wa2.data(), wa3.data());
      r1mpyq(1, n, qtf.data(), 1, wa2.data(), wa3.data());
      jeval = false;
    }
  }
}

HybrdStatus hybrd_hooked(const Residuals& fcn, HybrdOptions& options, std::size_t n,
                         std::span<double> x, std::span<double> fvec, double xtol, int maxfev,
                         double epsfcn, double factor) {
  return hybrd_common(fcn, Jacobian{}, options, n, x, fvec, xtol, maxfev, epsfcn, factor);
}

HybrdStatus hybrj_hooked(const Residuals& fcn, const Jacobian& jac, HybrdOptions& options,
                         std::size_t n, std::span<double> x, std::span<double> fvec, double xtol,
                         int maxfev, double factor) {
  return hybrd_common(fcn, jac, options, n, x, fvec, xtol, maxfev, 0.0, factor);
}

}  // namespace minpack
