// The DASKR driver (ddaskr), its root finding (drchek, droots) and small vector routines.
#include "daskr/solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "daskr/auxiliary.hpp"
#include "work_layout.hpp"

namespace daskr::solver {
namespace {

using namespace layout;
using auxiliary::xerrwd;

constexpr double uround_value = 2.220446049250313e-16;  // 2^-52
constexpr int32_t max_steps_per_call = 500;
// Trials of one root search; a search that ends by its stop distance needs far fewer.
constexpr int32_t max_root_trials = 1000;

// Writes one message line of the solver (never fatal).
void say(const char* msg, int32_t ni = 0, int32_t i1 = 0, int32_t i2 = 0, int32_t nr = 0,
         double r1 = 0.0, double r2 = 0.0) {
  xerrwd(msg, 1, 0, ni, i1, i2, nr, r1, r2);
}

// The illegal-input exit.
void illegal_input(int32_t* info, int32_t* idid) {
  info[0] = -1;
  *idid = -33;
}

// A work length in 64 bits that saturates instead of overflowing: a length beyond 32 bits cannot
// be held by LRW or LIW and is refused all the same.
struct Length {
  int64_t v;
  friend Length operator+(Length a, Length b) {
    int64_t r;
    return {__builtin_add_overflow(a.v, b.v, &r) ? (a.v < 0 ? INT64_MIN : INT64_MAX) : r};
  }
  friend Length operator*(Length a, Length b) {
    int64_t r;
    return {__builtin_mul_overflow(a.v, b.v, &r) ? ((a.v < 0) != (b.v < 0) ? INT64_MIN : INT64_MAX)
                                                 : r};
  }
};

int32_t clamp32(Length l) {
  return static_cast<int32_t>(std::clamp<int64_t>(l.v, INT32_MIN, INT32_MAX));
}

// The lengths and the positions of the variable part of the work arrays for one set of options.
struct WorkLayout {
  int32_t ncphi = 0, mtype = 0;
  int64_t lenic = 0, lenid = 0, lid = 0;
  Length lenpd{0}, lenrw{0}, leniw{0}, lenwp{0};
  int64_t lsavr = 0, le = 0, lwt = 0, lvt = 0, lphi = 0, lr0 = 0, lr1 = 0, lrx = 0, lwm = 0;
};

// Checks the options and work lengths in the published order and fills the layout; on a first
// call also validates and stores the Krylov and initial-condition controls. Writes the message of
// the first failing check and returns false on illegal input. Nothing outside IWORK(1..LIW) and
// RWORK(1..LRW) is touched: RWORK entries are read before the length check only when the fixed
// part of RWORK exists, and defaults are stored into RWORK only after it.
bool check_options(int32_t neq, const int32_t* info, int32_t* iwork, double* rwork, int32_t nrt,
                   int32_t lrw, int32_t liw, bool first_call, WorkLayout& w) {
  for (int32_t i = 2; i <= 18; ++i) {
    const uint32_t v = static_cast<uint32_t>(info[i - 1]);
    const uint32_t top = i == 10 ? 3u : (i == 11 || i == 18) ? 2u : 1u;
    if (v > top) {
      say("DASKR--  ELEMENT (=I1) OF INFO VECTOR IS NOT VALID", 1, i);
      return false;
    }
  }
  if (neq <= 0) {
    say("DASKR--  NEQ (=I1) .LE. 0", 1, neq);
    return false;
  }
  const bool krylov = info[11] == 1;
  const int64_t n = neq;
  w.lenic = (info[9] == 1 || info[9] == 3) ? n : 0;
  w.lenid = (info[10] == 1 || info[15] == 1) ? n : 0;
  w.lid = LICNS + w.lenic;
  if (liw < LICNS - 1) {
    // Not even the fixed part of IWORK exists; the options cannot be read from it.
    const int64_t leniw = 40 + w.lenic + w.lenid + (krylov ? 0 : n);
    say("DASKR--  IWORK LENGTH NEEDED, LENIW (=I1), EXCEEDS LIW (=I2)", 2, clamp32({leniw}), liw);
    return false;
  }
  const bool rwork_fixed_part = lrw >= LDELTA - 1;

  int32_t mxord = 5;
  if (info[8] != 0 || !first_call) {
    mxord = iwork[LMXORD - 1];
    if (mxord < 1 || mxord > 5) {
      say("DASKR--  MAXORD (=I1) NOT IN RANGE", 1, mxord);
      return false;
    }
  }
  if (first_call) iwork[LMXORD - 1] = mxord;

  if (first_call) iwork[LMITER - 1] = krylov ? 1 : 0;
  if (krylov && first_call && info[12] == 0) {
    iwork[LMAXL - 1] = std::min(5, neq);
    iwork[LKMP - 1] = iwork[LMAXL - 1];
    iwork[LNRMAX - 1] = 5;
  }
  const int64_t maxl = krylov ? iwork[LMAXL - 1] : 0;
  const int64_t kmp = krylov ? iwork[LKMP - 1] : 0;
  if (krylov && (info[12] == 1 || !first_call)) {
    if (maxl < 1 || maxl > neq) {
      say("DASKR--  MAXL (=I1) ILLEGAL. EITHER .LT. 1 OR .GT. NEQ", 1, int32_t(maxl));
      return false;
    }
    if (kmp < 1 || kmp > maxl) {
      say("DASKR--  KMP (=I1) ILLEGAL. EITHER .LT. 1 OR .GT. MAXL", 1, int32_t(kmp));
      return false;
    }
    if (iwork[LNRMAX - 1] < 0) {
      say("DASKR--  NRMAX (=I1) ILLEGAL. .LT. 0", 1, iwork[LNRMAX - 1]);
      return false;
    }
    if (info[12] == 1 && rwork_fixed_part) {
      const double epli = rwork[LEPLI - 1];
      if (!(epli > 0.0) || epli >= 1.0) {
        say("DASKR--  EPLI (=R1) ILLEGAL. EITHER .LE. 0.D0 OR .GE. 1.D0", 0, 0, 0, 1, epli);
        return false;
      }
    }
  }

  if (first_call && info[10] > 0) {
    if (info[16] == 0) {
      iwork[LMXNIT - 1] = krylov ? 15 : 5;
      iwork[LMXNJ - 1] = krylov ? 2 : 6;
      iwork[LMXNH - 1] = 5;
      iwork[LLSOFF - 1] = 0;
    } else if (iwork[LMXNIT - 1] < 1 || iwork[LMXNJ - 1] < 1 || iwork[LMXNH - 1] < 1 ||
               iwork[LLSOFF - 1] < 0 || iwork[LLSOFF - 1] > 1 ||
               (rwork_fixed_part &&
                (!(rwork[LEPIN - 1] > 0.0) || !(rwork[LSTOL - 1] > 0.0)))) {
      say("DASKR--  ONE OF THE INPUTS FOR INFO(17) = 1 IS ILLEGAL");
      return false;
    }
  }

  // Work lengths.
  const Length nrt3{3 * static_cast<int64_t>(nrt < 0 ? 0 : nrt)};
  const Length len_n{n};
  if (!krylov) {
    w.ncphi = std::max(mxord + 1, 4);
    const Length fixed = Length{60} + nrt3 + Length{w.ncphi + 3} * len_n;
    if (info[5] == 0) {
      w.lenpd = len_n * len_n;
      w.lenrw = fixed + w.lenpd;
      w.mtype = info[4] == 0 ? 2 : 1;
    } else {
      const int32_t ml = iwork[LML - 1];
      const int32_t mu = iwork[LMU - 1];
      if (ml < 0 || ml >= neq) {
        say("DASKR--  ML (=I1) ILLEGAL. EITHER .LT. 0 OR .GT. NEQ", 1, ml);
        return false;
      }
      if (mu < 0 || mu >= neq) {
        say("DASKR--  MU (=I1) ILLEGAL. EITHER .LT. 0 OR .GT. NEQ", 1, mu);
        return false;
      }
      w.lenpd = Length{2 * int64_t(ml) + mu + 1} * len_n;
      w.lenrw = fixed + w.lenpd;
      if (info[4] == 0) {
        w.mtype = 5;
        w.lenrw = w.lenrw + Length{2 * (n / (int64_t(ml) + mu + 1) + 1)};
      } else {
        w.mtype = 4;
      }
    }
    w.leniw = Length{40 + w.lenic + w.lenid + n};
  } else {
    w.ncphi = mxord + 1;
    w.lenwp = Length{iwork[LLNWP - 1]};
    // The preconditioner areas cannot have negative lengths: one would shift the real area
    // into the Krylov vectors and shorten the arrays the lengths are checked against.
    if (iwork[LLNWP - 1] < 0 || iwork[LLNIWP - 1] < 0) {
      const Length lenpd = Length{maxl + 3 + std::min<int64_t>(1, maxl - kmp)} * len_n +
                           Length{maxl + 3} * Length{maxl} + Length{1} + w.lenwp;
      if (iwork[LLNWP - 1] < 0) {
        const Length lenrw = Length{60} + nrt3 + Length{mxord + 5} * len_n + lenpd;
        say("DASKR--  RWORK LENGTH NEEDED, LENRW (=I1), EXCEEDS LRW (=I2)", 2, clamp32(lenrw),
            lrw);
      } else {
        const Length leniw{40 + w.lenic + w.lenid + int64_t(iwork[LLNIWP - 1])};
        say("DASKR--  IWORK LENGTH NEEDED, LENIW (=I1), EXCEEDS LIW (=I2)", 2, clamp32(leniw),
            liw);
      }
      return false;
    }
    w.lenpd = Length{maxl + 3 + std::min<int64_t>(1, maxl - kmp)} * len_n +
              Length{maxl + 3} * Length{maxl} + Length{1} + w.lenwp;
    w.lenrw = Length{60} + nrt3 + Length{mxord + 5} * len_n + w.lenpd;
    w.leniw = Length{40 + w.lenic + w.lenid + int64_t(iwork[LLNIWP - 1])};
  }
  if (info[15] != 0) w.lenrw = w.lenrw + len_n;
  // A continuation must find the lengths of the first call: other ones mean that NEQ, NRT or an
  // option that places the parts of the arrays changed, so that the history and the matrix
  // factors in them belong to another problem.
  const bool other_problem =
      !first_call && (iwork[LNIW - 1] != clamp32(w.leniw) || iwork[LNRW - 1] != clamp32(w.lenrw));
  // Lengths beyond 32 bits cannot be held by LRW or LIW; they saturate in IWORK.
  iwork[LNIW - 1] = clamp32(w.leniw);
  iwork[LNRW - 1] = clamp32(w.lenrw);
  iwork[LNPD - 1] = clamp32(w.lenpd);
  iwork[LLOCWP - 1] = clamp32(w.lenpd + Length{-w.lenwp.v} + Length{1});
  if (!krylov) iwork[LMTYPE - 1] = w.mtype;
  if (lrw < w.lenrw.v) {
    say("DASKR--  RWORK LENGTH NEEDED, LENRW (=I1), EXCEEDS LRW (=I2)", 2, clamp32(w.lenrw), lrw);
    return false;
  }
  if (liw < w.leniw.v) {
    say("DASKR--  IWORK LENGTH NEEDED, LENIW (=I1), EXCEEDS LIW (=I2)", 2, clamp32(w.leniw), liw);
    return false;
  }
  if (other_problem) {
    say("DASKR--  ELEMENT (=I1) OF INFO VECTOR IS NOT VALID", 1, 1);
    return false;
  }
  if (first_call && krylov && info[12] == 0) rwork[LEPLI - 1] = 0.05;
  if (first_call && info[10] > 0 && info[16] == 0) {
    rwork[LEPIN - 1] = 0.01;
    rwork[LSTOL - 1] = 3.6624499488620575e-11;  // uround^(2/3)
  }

  // Positions of the variable part of RWORK.
  w.lsavr = krylov ? LDELTA + n : LDELTA;
  w.le = w.lsavr + n;
  w.lwt = w.le + n;
  w.lvt = info[15] != 0 ? w.lwt + n : w.lwt;
  w.lphi = w.lvt + n;
  w.lr0 = w.lphi + int64_t(w.ncphi) * n;
  w.lr1 = w.lr0 + nrt;
  w.lrx = w.lr1 + nrt;
  w.lwm = w.lrx + nrt;
  return true;
}

// HMAX (INFO(7) = 1) must be positive; checked on every call, since a zero HMAX would make every
// step zero and a negative or NaN one would drop the bound unnoticed.
bool check_hmax(const int32_t* info, const double* rwork) {
  if (info[6] != 0 && !(rwork[LHMAX - 1] > 0.0)) {
    say("DASKR--  HMAX (=R1) .LT. 0.0", 0, 0, 0, 1, rwork[LHMAX - 1]);
    return false;
  }
  return true;
}

// The first-call checks that follow the lengths: constraints, ID array, TOUT, NRT and HMAX.
bool check_first_call_inputs(int32_t neq, const double* t, const double* y, const double* tout,
                             const int32_t* info, int32_t* iwork, double* rwork, int32_t nrt,
                             const WorkLayout& w) {
  if (w.lenic > 0) {
    const int32_t* icnstr = iwork + LICNS - 1;
    for (int32_t i = 0; i < neq; ++i) {
      if (icnstr[i] < -2 || icnstr[i] > 2) {
        say("DASKR--  ILLEGAL IWORK VALUE FOR INFO(10) .NE. 0");
        return false;
      }
    }
    int32_t iret = 0;
    dcnst0(neq, y, icnstr, &iret);
    if (iret != 0) {
      say("DASKR--  Y(I) AND IWORK(40+I) (I=I1) INCONSISTENT", 1, iret);
      return false;
    }
  }
  if (w.lenid > 0) {
    const int32_t* id = iwork + w.lid - 1;
    for (int32_t i = 0; i < neq; ++i) {
      if (id[i] != 1 && id[i] != -1) {
        say("DASKR--  ILLEGAL IWORK VALUE FOR INFO(11) .NE. 0");
        return false;
      }
    }
  }
  if (*tout == *t) {
    say("DASKR--  TOUT (=R1) IS EQUAL TO T (=R2)", 0, 0, 0, 2, *tout, *t);
    return false;
  }
  if (nrt < 0) {
    say("DASKR--  NRT (=I1) .LT. 0", 1, nrt);
    return false;
  }
  return check_hmax(info, rwork);
}

// RTOL and ATOL, checked on every call.
bool check_tolerances(int32_t neq, const int32_t* info, const double* rtol, const double* atol) {
  bool nonzero = false;
  double rtoli = rtol[0];
  double atoli = atol[0];
  const int32_t count = info[1] == 1 ? neq : 1;
  for (int32_t i = 0; i < count; ++i) {
    if (info[1] == 1) {
      rtoli = rtol[i];
      atoli = atol[i];
    }
    if (rtoli > 0.0 || atoli > 0.0) nonzero = true;
    // A tolerance that is not finite is refused like a negative one.
    if (rtoli < 0.0 || !std::isfinite(rtoli)) {
      say("DASKR--  SOME ELEMENT OF RTOL IS .LT. 0");
      return false;
    }
    if (atoli < 0.0 || !std::isfinite(atoli)) {
      say("DASKR--  SOME ELEMENT OF ATOL IS .LT. 0");
      return false;
    }
  }
  if (!nonzero) {
    say("DASKR--  ALL ELEMENTS OF RTOL AND ATOL ARE ZERO");
    return false;
  }
  return true;
}

// The messages of the error exit for IDID -1 .. -14: up to three lines per code, each with the
// values it carries.
enum class Values { none, tn, tn_h, r };
struct MessageLine {
  const char* text;
  Values values;
};
struct FailureMessage {
  int32_t idid;
  MessageLine lines[3];
};
constexpr const char* at_t_h_the = "DASKR--  AT T (=R1) AND STEPSIZE H (=R2) THE";
constexpr const char* at_t_h = "DASKR--  AT T (=R1) AND STEPSIZE H (=R2)";
constexpr FailureMessage failure_messages[] = {
    {-1,
     {{"DASKR--  AT CURRENT T (=R1)  500 STEPS", Values::tn},
      {"DASKR--  TAKEN ON THIS CALL BEFORE REACHING TOUT", Values::none}}},
    {-2,
     {{"DASKR--  AT T (=R1) TOO MUCH ACCURACY REQUESTED", Values::tn},
      {"DASKR--  FOR PRECISION OF MACHINE. RTOL AND ATOL", Values::none},
      {"DASKR--  WERE INCREASED BY A FACTOR R (=R1)", Values::r}}},
    {-3,
     {{"DASKR--  AT T (=R1) SOME ELEMENT OF WT", Values::tn},
      {"DASKR--  HAS BECOME .LE. 0.0", Values::none}}},
    {-5,
     {{at_t_h_the, Values::tn_h},
      {"DASKR--  PRECONDITIONER HAD REPEATED FAILURES.", Values::none}}},
    {-6,
     {{at_t_h_the, Values::tn_h},
      {"DASKR--  ERROR TEST FAILED REPEATEDLY OR WITH ABS(H)=HMIN", Values::none}}},
    {-7,
     {{at_t_h_the, Values::tn_h},
      {"DASKR--  NONLINEAR SOLVER FAILED TO CONVERGE", Values::none},
      {"DASKR--  REPEATEDLY OR WITH ABS(H)=HMIN", Values::none}}},
    {-8,
     {{at_t_h_the, Values::tn_h}, {"DASKR--  ITERATION MATRIX IS SINGULAR.", Values::none}}},
    {-9,
     {{at_t_h_the, Values::tn_h},
      {"DASKR--  NONLINEAR SOLVER COULD NOT CONVERGE.", Values::none},
      {"DASKR--  ALSO, THE ERROR TEST FAILED REPEATEDLY.", Values::none}}},
    {-10,
     {{at_t_h_the, Values::tn_h},
      {"DASKR--  NONLINEAR SYSTEM SOLVER COULD NOT CONVERGE", Values::none},
      {"DASKR--  BECAUSE IRES WAS EQUAL TO MINUS ONE", Values::none}}},
    {-11, {{at_t_h, Values::tn_h}, {"DASKR--  IRES WAS EQUAL TO MINUS TWO", Values::none}}},
    {-12,
     {{at_t_h_the, Values::none},
      {"DASKR--  INITIAL (Y,YPRIME) COULD NOT BE COMPUTED", Values::tn_h}}},
    {-13, {{at_t_h, Values::tn_h}, {"DASKR--  IER WAS NEGATIVE FROM PSOL", Values::none}}},
    {-14,
     {{at_t_h_the, Values::tn_h},
      {"DASKR--  LINEAR SYSTEM SOLVER COULD NOT CONVERGE.", Values::none}}},
};

// h is the step size (H0 for the initial-condition failure), r the tolerance factor of IDID -2.
void report_step_failure(int32_t idid, double tn, double h, double r) {
  for (const auto& message : failure_messages) {
    if (message.idid != idid) continue;
    for (const auto& line : message.lines) {
      if (line.text == nullptr) break;
      switch (line.values) {
        case Values::none: say(line.text); break;
        case Values::tn: say(line.text, 0, 0, 0, 1, tn); break;
        case Values::tn_h: say(line.text, 0, 0, 0, 2, tn, h); break;
        case Values::r: say(line.text, 0, 0, 0, 1, r); break;
      }
    }
  }
}

// The Krylov method's performance over this call so far (from the baselines taken at its
// start): one group of warnings when the linear iterations per nonlinear iteration exceed MAXL
// or a failure rate exceeds 0.9, at most max_warning_groups groups per call.
constexpr int32_t max_warning_groups = 11;
void warn_poor_krylov_performance(double tn, int32_t nni0, int32_t nli0, int32_t ncfn0,
                                  int32_t ncfl0, const int32_t* iwork, int32_t& groups) {
  const int64_t nstd = int64_t(iwork[LNST - 1]) - iwork[LNSTL - 1];
  const int64_t nnid = int64_t(iwork[LNNI - 1]) - nni0;
  if (nstd < 10 || nnid == 0) return;
  const double avlin = double(int64_t(iwork[LNLI - 1]) - nli0) / double(nnid);
  const double rcfn = double(int64_t(iwork[LNCFN - 1]) - ncfn0) / double(nstd);
  const double rcfl = double(int64_t(iwork[LNCFL - 1]) - ncfl0) / double(nnid);
  const bool lavl = avlin > iwork[LMAXL - 1];
  const bool lcfn = rcfn > 0.9;
  const bool lcfl = rcfl > 0.9;
  if (!(lavl || lcfn || lcfl)) return;
  if (groups >= max_warning_groups) return;
  ++groups;
  constexpr const char* header = "DASKR-- Warning. Poor iterative algorithm performance   ";
  auto line = [&](const char* text, double value) {
    say(header);
    xerrwd(text, 1, 0, 0, 0, 0, 2, tn, value);
  };
  if (lavl) line("      at T = R1. Average no. of linear iterations = R2  ", avlin);
  if (lcfn) line("      at T = R1. Nonlinear convergence failure rate = R2", rcfn);
  if (lcfl) line("      at T = R1. Linear convergence failure rate = R2   ", rcfl);
}

void report_ill_defined_root(double t0) {
  say("DASKR--  R IS ILL-DEFINED.  ZERO VALUES WERE FOUND AT TWO");
  say("         VERY CLOSE T VALUES, AT T = R1", 0, 0, 0, 1, t0);
}

// Sign of x as Fortran's SIGN(1.0, x) gives it.
double sign1(double x) { return std::copysign(1.0, x); }

// Search for the first root of R in [x0, x1] (published DROOTS, without saved state: the caller
// keeps the loop). Returns true with x and rx at the root and jroot set, or false with x = x1
// and rx = R(x1) when there is none.
struct RootSearch {
  int32_t nrt;
  double hmin;
  double* r0;
  double* r1;
  double* rx;
  int32_t* jroot;

  // Index (1-based) of the component with a sign change between ra and rb whose change lies
  // closest to b, 0 when none; *zero tells whether some rb(i) is exactly 0.
  int32_t pick(const double* ra, const double* rb, bool* zero) const {
    int32_t imax = 0;
    double tmax = 0.0;
    *zero = false;
    for (int32_t i = 0; i < nrt; ++i) {
      if (!(std::fabs(rb[i]) > 0.0)) {
        *zero = true;
        continue;
      }
      if (sign1(ra[i]) == sign1(rb[i])) continue;
      const double t2 = std::fabs(rb[i] / (rb[i] - ra[i]));
      if (t2 > tmax) {
        tmax = t2;
        imax = i + 1;
      }
    }
    return imax;
  }

  void mark_roots() const {
    for (int32_t i = 0; i < nrt; ++i) {
      jroot[i] = 0;
      if (std::fabs(r1[i]) == 0.0) {
        jroot[i] = static_cast<int32_t>(-sign1(r0[i]));
        continue;
      }
      if (sign1(r0[i]) != sign1(r1[i])) jroot[i] = static_cast<int32_t>(sign1(r1[i] - r0[i]));
    }
  }
};

}  // namespace

void ddatrp(double* yout, double* ypout, int32_t neq, int32_t kold, const double* phi,
            const double* psi, double x, double xout) {
  const size_t n = static_cast<size_t>(neq);
  const int32_t koldp1 = kold + 1;
  const double temp1 = xout - x;
  for (size_t i = 0; i < n; ++i) {
    yout[i] = phi[i];
    ypout[i] = 0.0;
  }
  double c = 1.0;
  double d = 0.0;
  double gamma = temp1 / psi[0];
  for (int32_t j = 2; j <= koldp1; ++j) {
    d = d * gamma + c / psi[j - 2];
    c = c * gamma;
    gamma = (temp1 + psi[j - 2]) / psi[j - 1];
    const double* phij = phi + static_cast<size_t>(j - 1) * n;
    for (size_t i = 0; i < n; ++i) {
      yout[i] = yout[i] + c * phij[i];
      ypout[i] = ypout[i] + d * phij[i];
    }
  }
}

void ddawts(int32_t neq, int32_t iwt, const double* rtol, const double* atol, const double* y,
            double* wt) {
  double rtoli = rtol[0];
  double atoli = atol[0];
  for (int32_t i = 0; i < neq; ++i) {
    if (iwt != 0) {
      rtoli = rtol[i];
      atoli = atol[i];
    }
    wt[i] = rtoli * std::fabs(y[i]) + atoli;
  }
}

double ddwnrm(int32_t neq, const double* v, const double* rwt) {
  double vmax = 0.0;
  for (int32_t i = 0; i < neq; ++i) {
    if (std::fabs(v[i] * rwt[i]) > vmax) vmax = std::fabs(v[i] * rwt[i]);
  }
  if (vmax <= 0.0) return 0.0;
  double sum = 0.0;
  for (int32_t i = 0; i < neq; ++i) {
    const double q = (v[i] * rwt[i]) / vmax;
    sum = sum + q * q;
  }
  return vmax * std::sqrt(sum / neq);
}

void dinvwt(int32_t neq, double* wt, int32_t* ier) {
  for (int32_t i = 0; i < neq; ++i) {
    if (wt[i] <= 0.0) {
      *ier = i + 1;
      return;
    }
  }
  for (int32_t i = 0; i < neq; ++i) wt[i] = 1.0 / wt[i];
  *ier = 0;
}

void drchek(int32_t job, RtFn rt, int32_t nrt, int32_t neq, double tn, double tout, double* y,
            double* yprime, const double* phi, const double* psi, int32_t kold, double* r0,
            double* r1, double* rx, int32_t* jroot, int32_t* irt, double uround, double* rwork,
            int32_t* iwork, double* rpar, int32_t* ipar) {
  const size_t n = static_cast<size_t>(neq);
  const double* phi2 = phi + n;
  double& t0 = rwork[LT0 - 1];
  int32_t& nrte = iwork[LNRTE - 1];
  const double h = psi[0];
  *irt = 0;
  std::fill(jroot, jroot + nrt, 0);
  const double hminr = (std::fabs(tn) + std::fabs(h)) * uround * 100.0;
  // Evaluates R at t into r; false when the root function failed (irt = -3).
  auto eval = [&](double t, double* r) {
    count(nrte);
    if (rt(&neq, &t, y, yprime, &nrt, r, rpar, ipar) != 0) {
      *irt = -3;
      return false;
    }
    return true;
  };
  auto any_zero = [&](const double* r) {
    for (int32_t i = 0; i < nrt; ++i) {
      if (std::fabs(r[i]) == 0.0) return true;
    }
    return false;
  };

  if (job == 1) {
    ddatrp(y, yprime, neq, kold, phi, psi, tn, t0);
    nrte = 0;
    if (!eval(t0, r0)) return;
    if (!any_zero(r0)) return;
    // R has a zero at T: look at R a little further on.
    const double temp2 = std::max(hminr / std::fabs(h), 0.1);
    const double temp1 = temp2 * h;
    t0 = t0 + temp1;
    for (size_t i = 0; i < n; ++i) y[i] = y[i] + temp2 * phi2[i];
    if (!eval(t0, r0)) return;
    if (any_zero(r0)) *irt = -1;
    return;
  }

  if (job == 2) {
    if (iwork[LIRFND - 1] != 0) {
      // A root was returned last time: move T0 past it before searching on.
      ddatrp(y, yprime, neq, kold, phi, psi, tn, t0);
      if (!eval(t0, r0)) return;
      bool zroot = false;
      for (int32_t i = 0; i < nrt; ++i) {
        if (std::fabs(r0[i]) == 0.0) {
          zroot = true;
          jroot[i] = 1;
        }
      }
      if (zroot) {
        const double temp1 = std::copysign(hminr, h);
        t0 = t0 + temp1;
        if ((t0 - tn) * h < 0.0) {
          ddatrp(y, yprime, neq, kold, phi, psi, tn, t0);
        } else {
          const double temp2 = temp1 / h;
          for (size_t i = 0; i < n; ++i) y[i] = y[i] + temp2 * phi2[i];
        }
        if (!eval(t0, r0)) return;
        for (int32_t i = 0; i < nrt; ++i) {
          if (std::fabs(r0[i]) > 0.0) continue;
          if (jroot[i] == 1) {
            *irt = -2;
            return;
          }
          jroot[i] = -1;
          *irt = 1;
        }
        if (*irt == 1) return;
      }
    }
    if (tn == rwork[LTLAST - 1]) return;
  }

  // Job 3 (and the rest of job 2): search (T0, T1] with T1 = TN, or TOUT when it comes first.
  double t1 = tn;
  if ((tout - tn) * h < 0.0) {
    t1 = tout;
    if ((t1 - t0) * h <= 0.0) return;
  }
  ddatrp(y, yprime, neq, kold, phi, psi, tn, t1);
  if (!eval(t1, r1)) return;

  RootSearch search{nrt, hminr, r0, r1, rx, jroot};
  bool zero_at_t1 = false;
  int32_t imax = search.pick(r0, r1, &zero_at_t1);
  double x = t1;
  bool found = false;
  if (imax > 0) {
    double x0 = t0;
    double x1 = t1;
    double alpha = 1.0;
    int32_t last = 1;    // the end replaced last: 1 right, 0 left
    int32_t nxlast = 0;  // the end replaced before that
    bool xroot = false;
    for (int32_t trial = 1; !xroot; ++trial) {
      const double width = std::fabs(x1 - x0);
      if (nxlast != last) {
        alpha = 1.0;
      } else if (last != 0) {
        alpha = 0.5 * alpha;
      } else {
        alpha = 2.0 * alpha;
      }
      double x2 = x1 - (x1 - x0) * r1[imax - 1] / (r1[imax - 1] - alpha * r0[imax - 1]);
      auto fraction = [&] {
        const double fracint = std::fabs(x1 - x0) / hminr;
        return fracint > 5.0 ? 0.1 : 0.5 / fracint;
      };
      if (std::fabs(x2 - x0) < 0.5 * hminr) x2 = x0 + fraction() * (x1 - x0);
      if (std::fabs(x1 - x2) < 0.5 * hminr) x2 = x1 - fraction() * (x1 - x0);
      ddatrp(y, yprime, neq, kold, phi, psi, tn, x2);
      if (!eval(x2, rx)) return;
      const int32_t imxold = imax;
      bool zroot = false;
      imax = search.pick(r0, rx, &zroot);
      nxlast = last;
      if (imax > 0) {
        // The sign changes left of x2.
        x1 = x2;
        std::copy(rx, rx + nrt, r1);
        last = 1;
      } else {
        imax = imxold;
        if (zroot) {
          x1 = x2;
          std::copy(rx, rx + nrt, r1);
          xroot = true;
        } else {
          std::copy(rx, rx + nrt, r0);
          x0 = x2;
          last = 0;
        }
      }
      // The bracket is narrow enough, or HMINR lies below the spacing of the numbers near the
      // root so that a trial no longer narrows it (or the trials would take too long).
      const double narrowed = std::fabs(x1 - x0);
      if (narrowed <= hminr || !(narrowed < width) || trial >= max_root_trials) xroot = true;
    }
    x = x1;
    std::copy(r1, r1 + nrt, rx);
    search.mark_roots();
    found = true;
  } else if (zero_at_t1) {
    x = t1;
    std::copy(r1, r1 + nrt, rx);
    search.mark_roots();
    found = true;
  } else {
    std::copy(r1, r1 + nrt, rx);
  }
  t0 = x;
  std::copy(rx, rx + nrt, r0);
  if (!found) return;
  ddatrp(y, yprime, neq, kold, phi, psi, tn, x);
  *irt = 1;
}

void ddaskr(ResFn res, int32_t neq, double* t, double* y, double* yprime, const double* tout,
            int32_t* info, double* rtol, double* atol, int32_t* idid, double* rwork, int32_t lrw,
            int32_t* iwork, int32_t liw, double* rpar, int32_t* ipar, JacdFn jacd, JackFn jack,
            PsolFn psol, RtFn rt, int32_t nrt, int32_t* jroot) {
  auto rw = [rwork](int64_t pos) -> double& { return rwork[pos - 1]; };
  auto iw = [iwork](int64_t pos) -> int32_t& { return iwork[pos - 1]; };

  const bool first_call = info[0] == 0;
  if (!first_call) {
    if (info[0] == -1) {
      // The caller ignored an error return: there is no sound way on.
      say("DASKR--  THE LAST STEP TERMINATED WITH A NEGATIVE");
      say("DASKR--  VALUE (=I1) OF IDID AND NO APPROPRIATE", 1, *idid);
      xerrwd("DASKR--  ACTION WAS TAKEN. RUN TERMINATED", 1, 2, 0, 0, 0, 0, 0.0, 0.0);
      return;
    }
    if (info[0] != 1) {
      say("DASKR--  ELEMENT (=I1) OF INFO VECTOR IS NOT VALID", 1, 1);
      return illegal_input(info, idid);
    }
  }

  WorkLayout w;
  if (!check_options(neq, info, iwork, rwork, nrt, lrw, liw, first_call, w)) {
    return illegal_input(info, idid);
  }
  if (first_call) {
    if (!check_first_call_inputs(neq, t, y, tout, info, iwork, rwork, nrt, w)) {
      return illegal_input(info, idid);
    }
    for (int32_t pos : {LNST, LNRE, LNJE, LETF, LNCFN, LNCFL, LNNI, LNLI, LNPS, LNRTE}) iw(pos) = 0;
    iw(LKPRIN) = info[17];
    *idid = 1;
  } else {
    // A continuation call finds the history left by earlier calls; refuse arrays that cannot
    // hold one rather than read outside them.
    const int32_t mxord = iw(LMXORD);
    if (nrt < 0) {
      say("DASKR--  NRT (=I1) .LT. 0", 1, nrt);
      return illegal_input(info, idid);
    }
    if (!check_hmax(info, rwork)) return illegal_input(info, idid);
    // The step count must leave room for the steps of this call; once a step was taken, the
    // order and the pivots of the last iteration matrix must be ones the solver can have left.
    const int32_t nst = iw(LNST);
    const bool stepped = nst > 0;
    bool damaged = nst < 0 || nst > INT32_MAX - max_steps_per_call ||
                   (stepped && (iw(LK) < 1 || iw(LK) > mxord)) || iw(LKOLD) < 0 ||
                   iw(LKOLD) > mxord || iw(LNS) < 0 || iw(LNS) > mxord + 2;
    if (stepped && !damaged && info[11] == 0) {
      const int32_t* pivots = iwork + (w.lid + w.lenid) - 1;
      damaged = std::any_of(pivots, pivots + neq, [neq](int32_t p) { return p < 1 || p > neq; });
    }
    if (damaged) {
      say("DASKR--  ELEMENT (=I1) OF INFO VECTOR IS NOT VALID", 1, 1);
      return illegal_input(info, idid);
    }
  }

  // Every call.
  iw(LNSTL) = iw(LNST);
  if (!check_tolerances(neq, info, rtol, atol)) return illegal_input(info, idid);
  iw(LLCIWP) = w.lid + w.lenid;

  // Baselines of the Krylov performance warnings of this call.
  const int32_t nni0 = iw(LNNI), nli0 = iw(LNLI), ncfn0 = iw(LNCFN), ncfl0 = iw(LNCFL);
  int32_t warning_groups = 0;

  const size_t n = static_cast<size_t>(neq);
  double* wt = &rw(w.lwt);
  double* vt = &rw(w.lvt);
  double* phi = &rw(w.lphi);
  double* psi = &rw(LPSI);
  double* r0 = &rw(w.lr0);
  double* r1 = &rw(w.lr1);
  double* rx = &rw(w.lrx);
  const int32_t* id = iwork + w.lid - 1;
  const int32_t nonneg = (info[9] == 2 || info[9] == 3) ? 1 : 0;
  auto refresh_vt = [&] {
    if (info[15] == 0) return;
    for (size_t i = 0; i < n; ++i) vt[i] = std::max(id[i], 0) * wt[i];
  };
  // Returns with a result in place (IDID 1 to 5, and -34).
  auto finish = [&](double tn, double h) {
    rw(LTN) = tn;
    rw(LH) = h;
    rw(LTLAST) = *t;
  };

  double tn = 0.0;
  double h = 0.0;
  double uround = 0.0;
  double tstop = rw(LTSTOP);
  int32_t irt = 0;

  if (first_call) {
    tn = *t;
    *idid = 1;
    ddawts(neq, info[1], rtol, atol, y, wt);
    int32_t ier = 0;
    dinvwt(neq, wt, &ier);
    if (ier != 0) {
      say("DASKR--  SOME ELEMENT OF WT IS .LE. 0.0");
      return illegal_input(info, idid);
    }
    refresh_vt();
    uround = uround_value;
    rw(LROUND) = uround;
    rw(LEPCON) = 0.33;
    rw(LSQRN) = std::sqrt(static_cast<double>(neq));
    rw(LRSQRN) = 1.0 / rw(LSQRN);

    const double tdist = std::fabs(*tout - *t);
    // A T or TOUT that is not finite fails this check too.
    if (!std::isfinite(*t) || !std::isfinite(*tout) ||
        !(tdist >= 0x1p-50 * std::max(std::fabs(*t), std::fabs(*tout)))) {
      say("DASKR-- TOUT (=R1) TOO CLOSE TO T (=R2) TO START INTEGRATION", 0, 0, 0, 2, *tout, *t);
      return illegal_input(info, idid);
    }
    double h0;
    if (info[7] != 0) {
      h0 = rw(LH);
      if ((*tout - *t) * h0 < 0.0) {
        say("DASKR--  TOUT (=R1) BEHIND T (=R2)", 0, 0, 0, 2, *tout, *t);
        return illegal_input(info, idid);
      }
      if (h0 == 0.0) {
        say("DASKR--  INFO(8)=1 AND H0=0.0");
        return illegal_input(info, idid);
      }
    } else {
      h0 = 0.001 * tdist;
      const double ypnorm = ddwnrm(neq, yprime, vt);
      if (ypnorm > 0.5 / h0) h0 = 0.5 / ypnorm;
      h0 = std::copysign(h0, *tout - *t);
    }
    if (info[6] != 0) {
      const double rh = std::fabs(h0) / rw(LHMAX);
      if (rh > 1.0) h0 = h0 / rh;
    }
    if (info[3] != 0) {
      if (!((tstop - *t) * h0 >= 0.0)) {  // also refuses a TSTOP that is not a number
        say("DASKR--  INFO(4)=1 AND TSTOP (=R1) BEHIND T (=R2)", 0, 0, 0, 2, tstop, *t);
        return illegal_input(info, idid);
      }
      if ((*t + h0 - tstop) * h0 > 0.0) h0 = tstop - *t;
      if ((tstop - *tout) * h0 < 0.0) {
        say("DASKR--  INFO(4) = 1 AND TSTOP (=R1) BEHIND TOUT (=R2)", 0, 0, 0, 2, tstop, *tout);
        return illegal_input(info, idid);
      }
    }

    if (info[10] > 0) {
      // Consistent initial values, with the weights of the given Y, then with those of the
      // computed Y.
      const bool krylov = info[11] == 1;
      const bool has_id = w.lenid > 0;
      double tscale = 0.0;
      if (has_id) {
        tscale = tdist;
        for (size_t i = 0; i < n; ++i) {
          if (id[i] < 0) tscale = 0.0;
        }
      }
      const double epconi = rw(LEPIN) * rw(LEPCON);
      double* wm = &rw(w.lwm);
      double* yic = krylov ? wm : &rw(w.lphi + 2 * int64_t(neq));
      double* ypic = krylov ? wm + n : &rw(w.lphi + 3 * int64_t(neq));
      double* pwk = krylov ? wm + 2 * n : ypic;
      const int32_t icnflg = w.lenic > 0 ? 1 : 0;
      for (int32_t nic = 1; nic <= 2; ++nic) {
        ddasic(&tn, y, yprime, neq, info[10], id, epconi, res, jacd, jack, psol, &h0, &tscale,
               wt, nic, idid, rpar, ipar, phi, &rw(w.lsavr), &rw(LDELTA), &rw(w.le), yic, ypic,
               pwk, wm, iwork, uround, rw(LEPLI), rw(LSQRN), rw(LRSQRN), rw(LSTOL), info[14],
               icnflg, iwork + LICNS - 1, info[11]);
        if (*idid < 0) {
          report_step_failure(*idid, tn, h0, 0.0);
          info[0] = -1;
          *t = tn;
          rw(LTN) = tn;
          rw(LH) = h0;
          return;
        }
        ddawts(neq, info[1], rtol, atol, y, wt);
        dinvwt(neq, wt, &ier);
        if (ier != 0) {
          say("DASKR--  SOME ELEMENT OF WT IS .LE. 0.0");
          return illegal_input(info, idid);
        }
        refresh_vt();
      }
      if (info[13] != 0) {
        *idid = 4;
        if (info[10] == 1) rw(LHOLD) = h0;
        return finish(tn, h0);
      }
      // The step to start with, from the consistent Y'.
      if (info[7] != 0) {
        h0 = rw(LH);
      } else {
        h0 = 0.001 * tdist;
        const double ypnorm = ddwnrm(neq, yprime, vt);
        if (ypnorm > 0.5 / h0) h0 = 0.5 / ypnorm;
        h0 = std::copysign(h0, *tout - *t);
      }
      if (info[6] != 0) {
        const double rh = std::fabs(h0) / rw(LHMAX);
        if (rh > 1.0) h0 = h0 / rh;
      }
      if (info[3] != 0 && (*t + h0 - tstop) * h0 > 0.0) h0 = tstop - *t;
    }

    h = h0;
    rw(LH) = h;
    for (size_t i = 0; i < n; ++i) {
      phi[i] = y[i];
      phi[n + i] = h * yprime[i];
    }
    rw(LT0) = *t;
    iw(LIRFND) = 0;
    psi[0] = h;
    psi[1] = 2.0 * h;
    iw(LKOLD) = 1;
    if (nrt > 0) {
      drchek(1, rt, nrt, neq, *t, *tout, y, yprime, phi, psi, iw(LKOLD), r0, r1, rx, jroot, &irt,
             uround, rwork, iwork, rpar, ipar);
      if (irt == -3) {
        *idid = -34;
        return finish(tn, h);
      }
      if (irt < 0) {
        report_ill_defined_root(rw(LT0));
        return illegal_input(info, idid);
      }
    }
  } else {
    if (!std::isfinite(*tout)) {
      say("DASKR--  TOUT (=R1) BEHIND T (=R2)", 0, 0, 0, 2, *tout, *t);
      return illegal_input(info, idid);
    }
    uround = rw(LROUND);
    tn = rw(LTN);
    h = rw(LH);
    const int32_t kold = iw(LKOLD);
    if (nrt > 0) {
      drchek(2, rt, nrt, neq, tn, *tout, y, yprime, phi, psi, kold, r0, r1, rx, jroot, &irt,
             uround, rwork, iwork, rpar, ipar);
      if (irt == -3) {
        *idid = -34;
        return finish(tn, h);
      }
      if (irt < 0) {
        report_ill_defined_root(rw(LT0));
        return illegal_input(info, idid);
      }
      if (irt == 1) {
        iw(LIRFND) = 1;
        *idid = 5;
        *t = rw(LT0);
        return finish(tn, h);
      }
      // The root of the last return has been stepped past.
      iw(LIRFND) = 0;
    }
    if (info[6] != 0) {
      const double rh = std::fabs(h) / rw(LHMAX);
      if (rh > 1.0) h = h / rh;
    }
    if (*t == *tout) {
      say("DASKR--  TOUT (=R1) IS EQUAL TO T (=R2)", 0, 0, 0, 2, *tout, *t);
      return illegal_input(info, idid);
    }
    if (!((*t - *tout) * h <= 0.0)) {  // also refuses a T or H that is not a number
      say("DASKR--  TOUT (=R1) BEHIND T (=R2)", 0, 0, 0, 2, *tout, *t);
      return illegal_input(info, idid);
    }
    // Output that is already available without a step.
    auto interpolate_at = [&](double xout) {
      ddatrp(y, yprime, neq, kold, phi, psi, tn, xout);
    };
    auto output_already_passed = [&]() -> bool {
      if (info[2] == 0) {
        if ((tn - *tout) * h < 0.0) return false;
        interpolate_at(*tout);
        *t = *tout;
        *idid = 3;
        return true;
      }
      if ((tn - *t) * h <= 0.0) return false;
      if ((tn - *tout) * h < 0.0) {
        interpolate_at(tn);
        *t = tn;
        *idid = 1;
      } else {
        interpolate_at(*tout);
        *t = *tout;
        *idid = 3;
      }
      return true;
    };
    if (info[3] == 0) {
      if (output_already_passed()) return finish(tn, h);
    } else {
      if (!((tn - tstop) * h <= 0.0)) {  // also refuses a TSTOP that is not a number
        say("DASKR--  INFO(4)=1 AND TSTOP (=R1) BEHIND T (=R2)", 0, 0, 0, 2, tstop, tn);
        return illegal_input(info, idid);
      }
      if ((tstop - *tout) * h < 0.0) {
        say("DASKR--  INFO(4) = 1 AND TSTOP (=R1) BEHIND TOUT (=R2)", 0, 0, 0, 2, tstop, *tout);
        return illegal_input(info, idid);
      }
      if (output_already_passed()) return finish(tn, h);
      if (std::fabs(tn - tstop) <= 100.0 * uround * (std::fabs(tn) + std::fabs(h))) {
        interpolate_at(tstop);
        *idid = 2;
        *t = tstop;
        return finish(tn, h);
      }
      if ((tn + h - tstop) * h > 0.0) {
        h = tstop - tn;
        rw(LH) = h;
      }
    }
  }

  // The stepping loop.
  double r = 0.0;
  for (;;) {
    if (iw(LNST) - iw(LNSTL) >= max_steps_per_call) {
      *idid = -1;
      break;
    }
    if (info[11] == 1) warn_poor_krylov_performance(tn, nni0, nli0, ncfn0, ncfl0, iwork,
                                                    warning_groups);
    ddawts(neq, info[1], rtol, atol, phi, wt);
    int32_t ier = 0;
    dinvwt(neq, wt, &ier);
    if (ier != 0) {
      *idid = -3;
      break;
    }
    refresh_vt();
    r = ddwnrm(neq, phi, wt) * 100.0 * uround;
    if (r > 1.0) {
      const int32_t count = info[1] == 1 ? neq : 1;
      for (int32_t i = 0; i < count; ++i) {
        rtol[i] = r * rtol[i];
        atol[i] = r * atol[i];
      }
      *idid = -2;
      break;
    }
    const double hmin = 4.0 * uround * std::max(std::fabs(tn), std::fabs(*tout));
    if (info[6] != 0) {
      const double rh = std::fabs(h) / rw(LHMAX);
      if (rh > 1.0) h = h / rh;
    }
    // Until a step has succeeded the history is the initial one, however often the caller
    // continued after an error return: start the step as a first step.
    if (iw(LNST) == 0) info[0] = 0;
    ddstp(&tn, y, yprime, neq, res, jacd, hmin, jack, psol, &h, wt, vt, info, idid, rpar, ipar,
          phi, &rw(w.lsavr), &rw(LDELTA), &rw(w.le), &rw(w.lwm), iwork, &rw(LALPHA), &rw(LBETA),
          &rw(LGAMMA), psi, &rw(LSIGMA), &rw(LCJ), &rw(LCJOLD), &rw(LHOLD), &rw(LS), &uround,
          &rw(LEPLI), &rw(LSQRN), &rw(LRSQRN), &rw(LEPCON), &iw(LPHASE), &iw(LJCALC), &info[14],
          &iw(LK), &iw(LKOLD), &iw(LNS), nonneg, info[11]);
    if (*idid < 0) break;

    const int32_t kold = iw(LKOLD);
    if (nrt > 0) {
      drchek(3, rt, nrt, neq, tn, *tout, y, yprime, phi, psi, kold, r0, r1, rx, jroot, &irt,
             uround, rwork, iwork, rpar, ipar);
      if (irt == -3) {
        *idid = -34;
        return finish(tn, h);
      }
      if (irt == 1) {
        iw(LIRFND) = 1;
        *idid = 5;
        *t = rw(LT0);
        return finish(tn, h);
      }
    }
    auto stop_at = [&](double xout, int32_t code) {
      ddatrp(y, yprime, neq, kold, phi, psi, tn, xout);
      *t = xout;
      *idid = code;
    };
    if (info[3] == 0) {
      if ((tn - *tout) * h >= 0.0) {
        stop_at(*tout, 3);
        return finish(tn, h);
      }
      if (info[2] == 0) continue;
      *t = tn;
      *idid = 1;
      return finish(tn, h);
    }
    if (std::fabs(tn - tstop) <= 100.0 * uround * (std::fabs(tn) + std::fabs(h))) {
      stop_at(tstop, 2);
      return finish(tn, h);
    }
    if ((tn - *tout) * h >= 0.0) {
      stop_at(*tout, 3);
      return finish(tn, h);
    }
    if (info[2] != 0) {
      *t = tn;
      *idid = 1;
      return finish(tn, h);
    }
    if ((tn + h - tstop) * h > 0.0) h = tstop - tn;
  }

  // The error exit of the stepping loop.
  report_step_failure(*idid, tn, h, r);
  info[0] = -1;
  *t = tn;
  rw(LTN) = tn;
  rw(LH) = h;
}

void dummy_jacd(const double*, const double*, const double*, const double*, double*,
                const double*, const double*, const double*, double*, int32_t*) {}
void dummy_jack(ResFn, int32_t*, const int32_t*, const double*, const double*, const double*,
                const double*, const double*, double*, const double*, const double*, double*,
                int32_t*, int32_t*, double*, int32_t*) {}
void dummy_psol(const int32_t*, const double*, const double*, const double*, const double*,
                double*, const double*, const double*, double*, int32_t*, double*, const double*,
                int32_t*, double*, int32_t*) {}
int32_t dummy_rt(const int32_t*, const double*, const double*, const double*, const int32_t*,
                 double*, double*, int32_t*) {
  return 0;
}

}  // namespace daskr::solver
