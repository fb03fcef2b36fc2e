// KINSOL's results scripted for the KINSOL solvers' tests: a test program is linked with
// KINSol, KINGetFuncNorm, KINSetFuncNormTol, KINSetMaxSetupCalls and SUNLinSol_KLUReInit
// wrapped (-Wl,--wrap=...), and each wrapper passes through to the real call unless the
// calling thread's script says otherwise. Include this header in one source of the program.
#pragma once

#include <gtest/gtest.h>

#include <kinsol/kinsol.h>
#include <sunlinsol/sunlinsol_klu.h>

#include <deque>
#include <functional>
#include <vector>

namespace {

// A scripted KINSol result; kReal runs KINSOL.
constexpr int kReal = 1000;

struct Script {
  std::deque<int> results;  // exhausted: KINSOL runs
  std::deque<double> norms;  // KINGetFuncNorm answers; exhausted: the real norm
  std::vector<int> strategies;
  std::vector<double> tolerances;  // every KINSetFuncNormTol value
  int setup_limits = 0;            // KINSetMaxSetupCalls(…, 1) calls
  int klu_reinits = 0;
  int calls = 0;
  std::function<void(void* mem, N_Vector u)> on_call;  // before each KINSol
  void clear() { *this = Script{}; }
};

Script& script() {
  static thread_local Script s;
  return s;
}

}  // namespace

extern "C" {
int __real_KINSol(void* mem, N_Vector u, int strategy, N_Vector us, N_Vector fs);
int __real_KINGetFuncNorm(void* mem, realtype* norm);
int __real_KINSetFuncNormTol(void* mem, realtype tol);
int __real_KINSetMaxSetupCalls(void* mem, long calls);
int __real_SUNLinSol_KLUReInit(SUNLinearSolver S, SUNMatrix A, sunindextype nnz, int type);

int __wrap_KINSol(void* mem, N_Vector u, int strategy, N_Vector us, N_Vector fs) {
  Script& s = script();
  ++s.calls;
  s.strategies.push_back(strategy);
  if (s.on_call) s.on_call(mem, u);
  if (s.results.empty()) return __real_KINSol(mem, u, strategy, us, fs);
  const int r = s.results.front();
  s.results.pop_front();
  return r == kReal ? __real_KINSol(mem, u, strategy, us, fs) : r;
}
int __wrap_KINGetFuncNorm(void* mem, realtype* norm) {
  Script& s = script();
  if (s.norms.empty()) return __real_KINGetFuncNorm(mem, norm);
  *norm = s.norms.front();
  s.norms.pop_front();
  return KIN_SUCCESS;
}
int __wrap_KINSetFuncNormTol(void* mem, realtype tol) {
  script().tolerances.push_back(tol);
  return __real_KINSetFuncNormTol(mem, tol);
}
int __wrap_KINSetMaxSetupCalls(void* mem, long calls) {
  if (calls == 1) ++script().setup_limits;
  return __real_KINSetMaxSetupCalls(mem, calls);
}
int __wrap_SUNLinSol_KLUReInit(SUNLinearSolver S, SUNMatrix A, sunindextype nnz, int type) {
  EXPECT_EQ(type, SUNKLU_REINIT_PARTIAL);
  ++script().klu_reinits;
  return __real_SUNLinSol_KLUReInit(S, A, nnz, type);
}
}

