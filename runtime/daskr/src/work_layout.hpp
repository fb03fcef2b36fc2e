// Fixed 1-based positions inside DASKR's IWORK and RWORK arrays.
#pragma once

#include <cstdint>

namespace daskr::solver::layout {

// IWORK
inline constexpr int32_t LML = 1, LMU = 2, LMXORD = 3, LMTYPE = 4, LJCALC = 5, LPHASE = 6,
                         LK = 7, LKOLD = 8, LNS = 9, LNSTL = 10, LNST = 11, LNRE = 12,
                         LNJE = 13, LETF = 14, LNCFN = 15, LNCFL = 16, LNIW = 17, LNRW = 18,
                         LNNI = 19, LNLI = 20, LNPS = 21, LNPD = 22, LMITER = 23, LMAXL = 24,
                         LKMP = 25, LNRMAX = 26, LLNWP = 27, LLNIWP = 28, LLOCWP = 29,
                         LLCIWP = 30, LKPRIN = 31, LMXNIT = 32, LMXNJ = 33, LMXNH = 34,
                         LLSOFF = 35, LNRTE = 36, LIRFND = 37, LICNS = 41;

// RWORK
inline constexpr int32_t LTSTOP = 1, LHMAX = 2, LH = 3, LTN = 4, LCJ = 5, LCJOLD = 6, LHOLD = 7,
                         LS = 8, LROUND = 9, LEPLI = 10, LSQRN = 11, LRSQRN = 12, LEPCON = 13,
                         LSTOL = 14, LEPIN = 15, LALPHA = 21, LBETA = 27, LGAMMA = 33,
                         LPSI = 39, LSIGMA = 45, LT0 = 51, LTLAST = 52, LDELTA = 61;

// 0-based offsets of the Krylov work vectors inside the matrix area: V (NEQ by MAXL), R (NEQ,
// also column MAXL+1 of V), one spare entry, HES ((MAXL+1) by MAXL), Q (2*MAXL), WK (NEQ, only
// when KMP < MAXL; lwk = -1 otherwise), DL (NEQ), Z (NEQ). The preconditioner area follows.
struct KrylovArea {
  int64_t lv, lr, lhes, lq, lwk, ldl, lz;
};
inline KrylovArea krylov_area(int64_t neq, int64_t maxl, int64_t kmp) {
  KrylovArea a{};
  a.lv = 0;
  a.lr = neq * maxl;
  a.lhes = a.lr + neq + 1;
  a.lq = a.lhes + (maxl + 1) * maxl;
  int64_t next = a.lq + 2 * maxl;
  a.lwk = kmp < maxl ? next : -1;
  if (kmp < maxl) next += neq;
  a.ldl = next;
  a.lz = a.ldl + neq;
  return a;
}

// Counts one event in an IWORK counter; a counter stops at INT32_MAX rather than overflow.
inline void count(int32_t& counter) {
  if (counter < INT32_MAX) ++counter;
}

}  // namespace daskr::solver::layout
