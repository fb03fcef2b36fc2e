// The preconditioned Krylov linear solve of the DAE integration (dslvk: restarted GMRES with a
// difference-quotient matrix-vector product) and the norm of the preconditioned residual
// (dfnrmk).
#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "daskr/linpack.hpp"
#include "daskr/solver.hpp"
#include "work_layout.hpp"

namespace daskr::solver {
namespace {

using namespace layout;

// The GMRES work vectors inside the matrix area (see KrylovArea in work_layout.hpp).
struct Gmres {
  int32_t neq, maxl, kmp;
  double* v;    // NEQ by MAXL+1 (column MAXL+1 is R)
  double* r;
  double* hes;  // MAXL+1 by MAXL
  double* q;    // 2*MAXL Givens rotations (cosine, sine)
  double* wk;   // NEQ, only when KMP < MAXL
  double* dl;
  double* z;
  const double* w;  // scaled weights

  double* col(int32_t i) const { return v + static_cast<size_t>(i - 1) * neq; }
  double& h(int32_t i, int32_t j) const {
    return hes[static_cast<size_t>(j - 1) * (maxl + 1) + (i - 1)];
  }
  std::span<double> span(double* p) const { return {p, static_cast<size_t>(neq)}; }
  std::span<const double> cspan(const double* p) const { return {p, static_cast<size_t>(neq)}; }
};

Gmres gmres_area(int32_t neq, double* wm, const int32_t* iwm, const double* w) {
  const KrylovArea a = krylov_area(neq, iwm[LMAXL - 1], iwm[LKMP - 1]);
  Gmres g{};
  g.neq = neq;
  g.maxl = iwm[LMAXL - 1];
  g.kmp = iwm[LKMP - 1];
  g.v = wm + a.lv;
  g.r = wm + a.lr;
  g.hes = wm + a.lhes;
  g.q = wm + a.lq;
  g.wk = a.lwk >= 0 ? wm + a.lwk : nullptr;
  g.dl = wm + a.ldl;
  g.z = wm + a.lz;
  g.w = w;
  return g;
}

// Result of a psol call as a cycle flag: 0 fine, -1 negative status, 3 positive status.
int32_t psol_flag(int32_t ier) { return ier < 0 ? -1 : (ier > 0 ? 3 : 0); }

struct CycleCounts {
  int32_t nli = 0, npsl = 0, nre = 0;
};

// The residual vector of the current Krylov basis from the rotations 1..l and V(., 1..l+1),
// without the factor RNRM*prod (columns l+1 taken from vnext, which holds V(., l+1) already
// normalised).
void form_residual_vector(const Gmres& g, int32_t l, const double* vnext) {
  // u = (rotations 1..l)^T e(l+1), applied from rotation l down to 1.
  std::fill(g.dl, g.dl + g.neq, 0.0);
  double u_next = 1.0;  // u(k+1) while going down
  // Coefficients u(1..l+1): u(l+1) = c_l, u(l) = s_l*..., built backwards.
  // u(k+1) final = c_k * (product of sines of k+1..l); u(1) = product of all sines.
  for (int32_t k = l; k >= 1; --k) {
    const double c = g.q[2 * (k - 1)];
    const double s = g.q[2 * (k - 1) + 1];
    const double coef = c * u_next;
    const double* vk1 = k == l ? vnext : g.col(k + 1);
    for (int32_t i = 0; i < g.neq; ++i) g.dl[i] += coef * vk1[i];
    u_next = s * u_next;
  }
  const double* v1 = g.col(1);
  for (int32_t i = 0; i < g.neq; ++i) g.dl[i] += u_next * v1[i];
}

// One GMRES cycle on the right-hand side in R (first pass: unpreconditioned, unscaled; restart:
// the scaled preconditioned residual of the previous cycle). Returns the flag: 0 converged,
// 1 not converged but the residual decreased (DL holds it), 2 no progress or breakdown (Z = 0),
// -1 or 3 psol failed; *ires < 0 when res failed.
int32_t gmres_cycle(const Gmres& g, bool first_pass, const double* y, double tn,
                    const double* yprime, const double* savr, ResFn res, int32_t* ires,
                    PsolFn psol, double cj, double eplin, double* wp, int32_t* iwp, double* rhok,
                    CycleCounts& counts, double* rpar, int32_t* ipar) {
  const int32_t n = g.neq;
  const size_t un = static_cast<size_t>(n);
  std::fill(g.z, g.z + un, 0.0);
  double* v1 = g.col(1);
  if (first_pass) {
    int32_t ier = 0;
    psol(&n, &tn, y, yprime, savr, g.z, &cj, g.w, wp, iwp, g.r, &eplin, &ier, rpar, ipar);
    ++counts.npsl;
    if (ier != 0) {
      std::fill(g.z, g.z + un, 0.0);
      return psol_flag(ier);
    }
    for (size_t i = 0; i < un; ++i) v1[i] = g.r[i] * g.w[i];
  } else {
    std::copy(g.r, g.r + un, v1);
  }
  const double rnrm = linpack::dnrm2(n, g.cspan(v1), 1);
  if (!(rnrm > eplin)) {
    *rhok = rnrm;
    return 0;
  }
  for (size_t i = 0; i < un; ++i) v1[i] = v1[i] / rnrm;
  std::fill(g.hes, g.hes + static_cast<size_t>(g.maxl + 1) * g.maxl, 0.0);
  double prod = 1.0;
  double rho = rnrm;
  // Scratch of the matrix-vector product: the perturbed Y in Z, the perturbed Y' in WK or DL
  // (DL is in use only when KMP < MAXL, and then WK exists).
  double* ytemp = g.z;
  double* yptemp = g.wk != nullptr ? g.wk : g.dl;
  int32_t flag = 2;
  int32_t lfinal = 0;
  double snormw = 0.0;
  for (int32_t l = 1; l <= g.maxl; ++l) {
    ++counts.nli;
    const double* vl = g.col(l);
    double* vn = g.col(l + 1);
    // vn = A*V(., l): difference quotient of the residual, preconditioned and scaled.
    for (size_t i = 0; i < un; ++i) {
      const double vt = vl[i] / g.w[i];
      ytemp[i] = y[i] + vt;
      yptemp[i] = yprime[i] + cj * vt;
    }
    *ires = 0;
    res(&tn, ytemp, yptemp, &cj, vn, ires, rpar, ipar);
    ++counts.nre;
    if (*ires < 0) {
      std::fill(g.z, g.z + un, 0.0);
      return 2;
    }
    for (size_t i = 0; i < un; ++i) vn[i] = vn[i] - savr[i];
    int32_t ier = 0;
    psol(&n, &tn, y, yprime, savr, g.z, &cj, g.w, wp, iwp, vn, &eplin, &ier, rpar, ipar);
    ++counts.npsl;
    if (ier != 0) {
      std::fill(g.z, g.z + un, 0.0);
      return psol_flag(ier);
    }
    for (size_t i = 0; i < un; ++i) vn[i] = vn[i] * g.w[i];

    // Modified Gram-Schmidt against the last KMP basis vectors, reorthogonalised once when
    // vn was nearly dependent on them.
    const int32_t i0 = std::max(1, l - g.kmp + 1);
    const double vnrm = linpack::dnrm2(n, g.cspan(vn), 1);
    for (int32_t i = i0; i <= l; ++i) {
      g.h(i, l) = linpack::ddot(n, g.cspan(g.col(i)), 1, g.cspan(vn), 1);
      linpack::daxpy(n, -g.h(i, l), g.cspan(g.col(i)), 1, g.span(vn), 1);
    }
    snormw = linpack::dnrm2(n, g.cspan(vn), 1);
    if (vnrm + 0.001 * snormw == vnrm) {
      double sumdsq = 0.0;
      for (int32_t i = i0; i <= l; ++i) {
        const double tem = -linpack::ddot(n, g.cspan(g.col(i)), 1, g.cspan(vn), 1);
        if (g.h(i, l) + 0.001 * tem == g.h(i, l)) continue;
        g.h(i, l) = g.h(i, l) - tem;
        linpack::daxpy(n, tem, g.cspan(g.col(i)), 1, g.span(vn), 1);
        sumdsq = sumdsq + tem * tem;
      }
      snormw = std::sqrt(std::max(0.0, snormw * snormw - sumdsq));
    }
    g.h(l + 1, l) = snormw;

    // Update the QR factors of the Hessenberg matrix by Givens rotations.
    for (int32_t k = 1; k < l; ++k) {
      const double c = g.q[2 * (k - 1)];
      const double s = g.q[2 * (k - 1) + 1];
      const double t1 = g.h(k, l);
      const double t2 = g.h(k + 1, l);
      g.h(k, l) = c * t1 - s * t2;
      g.h(k + 1, l) = s * t1 + c * t2;
    }
    {
      const double t1 = g.h(l, l);
      const double t2 = g.h(l + 1, l);
      double c, s;
      if (t2 == 0.0) {
        c = 1.0;
        s = 0.0;
      } else if (std::fabs(t2) >= std::fabs(t1)) {
        const double t = t1 / t2;
        s = -1.0 / std::sqrt(1.0 + t * t);
        c = -s * t;
      } else {
        const double t = t2 / t1;
        c = 1.0 / std::sqrt(1.0 + t * t);
        s = -c * t;
      }
      g.q[2 * (l - 1)] = c;
      g.q[2 * (l - 1) + 1] = s;
      g.h(l, l) = c * t1 - s * t2;
      g.h(l + 1, l) = 0.0;
      if (g.h(l, l) == 0.0) {
        std::fill(g.z, g.z + un, 0.0);
        return 2;
      }
    }

    prod = prod * g.q[2 * (l - 1) + 1];
    rho = std::fabs(prod * rnrm);
    if (g.kmp < g.maxl && l > g.kmp) {
      // Incomplete orthogonalisation: the residual norm needs the residual vector itself.
      if (snormw > 0.0) {
        for (size_t i = 0; i < un; ++i) vn[i] = vn[i] / snormw;
      }
      if (l == g.kmp + 1) {
        form_residual_vector(g, l, vn);
      } else {
        const double c = g.q[2 * (l - 1)];
        const double s = g.q[2 * (l - 1) + 1];
        for (size_t i = 0; i < un; ++i) g.dl[i] = s * g.dl[i] + c * vn[i];
      }
      rho = rho * linpack::dnrm2(n, g.cspan(g.dl), 1);
      // vn is normalised already.
      snormw = snormw > 0.0 ? 1.0 : 0.0;
    }
    lfinal = l;
    if (rho <= eplin) {
      flag = 0;
      break;
    }
    if (l == g.maxl) {
      flag = rho < rnrm ? 1 : 2;
      break;
    }
    if (snormw > 0.0) {
      for (size_t i = 0; i < un; ++i) vn[i] = vn[i] / snormw;
    }
  }
  if (flag == 2) {
    std::fill(g.z, g.z + un, 0.0);
    return 2;
  }
  const int32_t l = lfinal;
  if (flag == 1) {
    if (g.kmp == g.maxl) {
      double* vn = g.col(l + 1);
      if (snormw > 0.0) {
        for (size_t i = 0; i < un; ++i) vn[i] = vn[i] / snormw;
      }
      form_residual_vector(g, l, vn);
    }
    const double factor = rnrm * prod;
    for (size_t i = 0; i < un; ++i) g.dl[i] = factor * g.dl[i];
  }

  // Least-squares solution: rotate RNRM*e1 and solve the triangle.
  double coef[64];
  std::vector<double> heap;
  double* c = coef;
  if (l + 1 > 64) {
    heap.assign(static_cast<size_t>(l) + 1, 0.0);
    c = heap.data();
  }
  std::fill(c, c + l + 1, 0.0);
  c[0] = rnrm;
  for (int32_t k = 1; k <= l; ++k) {
    const double cs = g.q[2 * (k - 1)];
    const double sn = g.q[2 * (k - 1) + 1];
    const double t1 = c[k - 1];
    const double t2 = c[k];
    c[k - 1] = cs * t1 - sn * t2;
    c[k] = sn * t1 + cs * t2;
  }
  for (int32_t k = l; k >= 1; --k) {
    double sum = c[k - 1];
    for (int32_t j = k + 1; j <= l; ++j) sum -= g.h(k, j) * c[j - 1];
    c[k - 1] = sum / g.h(k, k);
  }
  std::fill(g.z, g.z + un, 0.0);
  for (int32_t k = 1; k <= l; ++k) {
    linpack::daxpy(n, c[k - 1], g.cspan(g.col(k)), 1, g.span(g.z), 1);
  }
  for (size_t i = 0; i < un; ++i) g.z[i] = g.z[i] / g.w[i];
  *rhok = rho;
  return flag;
}

}  // namespace

void dslvk(int32_t neq, const double* y, double tn, const double* yprime, const double* savr,
           double* x, double* ewt, double* wm, int32_t* iwm, ResFn res, int32_t* ires,
           PsolFn psol, int32_t* iersl, double cj, double eplin, double sqrn, double rsqrn,
           double* rhok, double* rpar, int32_t* ipar) {
  const size_t un = static_cast<size_t>(neq);
  *iersl = 0;
  *ires = 0;
  for (size_t i = 0; i < un; ++i) ewt[i] = ewt[i] * rsqrn;
  const Gmres g = gmres_area(neq, wm, iwm, ewt);
  double* wp = wm + iwm[LLOCWP - 1] - 1;
  int32_t* iwp = iwm + iwm[LLCIWP - 1] - 1;
  const int32_t nrmax = iwm[LNRMAX - 1];
  std::copy(x, x + un, g.r);
  std::fill(x, x + un, 0.0);
  int32_t nrsts = -1;
  int32_t flag = 0;
  do {
    ++nrsts;
    if (nrsts > 0) std::copy(g.dl, g.dl + un, g.r);
    CycleCounts counts;
    flag = gmres_cycle(g, nrsts == 0, y, tn, yprime, savr, res, ires, psol, cj, eplin, wp, iwp,
                       rhok, counts, rpar, ipar);
    for (size_t i = 0; i < un; ++i) x[i] = x[i] + g.z[i];
    for (int32_t k = 0; k < counts.nli; ++k) count(iwm[LNLI - 1]);
    for (int32_t k = 0; k < counts.npsl; ++k) count(iwm[LNPS - 1]);
    for (int32_t k = 0; k < counts.nre; ++k) count(iwm[LNRE - 1]);
  } while (flag == 1 && nrsts < nrmax && *ires == 0);
  if (*ires < 0) {
    count(iwm[LNCFL - 1]);
  } else if (flag != 0) {
    count(iwm[LNCFL - 1]);
    *iersl = flag > 0 ? 1 : -1;
  }
  for (size_t i = 0; i < un; ++i) ewt[i] = ewt[i] * sqrn;
}

void dfnrmk(int32_t neq, const double* y, double tn, const double* yprime, double* savr,
            double* r, double cj, double tscale, double* wt, double sqrn, double rsqrn, ResFn res,
            int32_t* ires, PsolFn psol, int32_t irin, int32_t* ier, double* fnorm, double eplin,
            double* wp, int32_t* iwp, double* pwk, double* rpar, int32_t* ipar) {
  const size_t un = static_cast<size_t>(neq);
  if (irin == 0) {
    *ires = 0;
    res(&tn, y, yprime, &cj, savr, ires, rpar, ipar);
    if (*ires < 0) return;
  }
  std::copy(savr, savr + un, r);
  for (size_t i = 0; i < un; ++i) wt[i] = wt[i] * rsqrn;
  *ier = 0;
  psol(&neq, &tn, y, yprime, savr, pwk, &cj, wt, wp, iwp, r, &eplin, ier, rpar, ipar);
  for (size_t i = 0; i < un; ++i) wt[i] = wt[i] * sqrn;
  if (*ier != 0) return;
  *fnorm = ddwnrm(neq, r, wt);
  if (tscale > 0.0) *fnorm = *fnorm * tscale * std::fabs(cj);
}

}  // namespace daskr::solver
