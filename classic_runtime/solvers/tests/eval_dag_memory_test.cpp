// Running out of memory while a dependency DAG is built: every allocation of the build fails in
// turn (malloc and calloc are wrapped, -Wl,--wrap), each failure raises "out of memory" through
// the caller's frame, and the leak check at exit finds nothing left behind.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "classic_equation_solvers/evalDAG.h"
#include "classic_fixture.hpp"

namespace {
int FAIL_AT = 0;  // the allocation that fails, counted from 1 while armed; 0: none
bool fails_now() {
  return FAIL_AT > 0 && --FAIL_AT == 0;
}
}  // namespace

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t size);
void* __wrap_malloc(size_t n) {
  return fails_now() ? nullptr : __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t size) {
  return fails_now() ? nullptr : __real_calloc(n, size);
}
}

namespace {

TEST(EvalDagMemory, EveryFailedAllocationRaisesAndLeaksNothing) {
  classic_test::Capture capture;
  // 400 variables (the name table grows its buckets) and 400 equations, each using two.
  const int n = 400;
  std::vector<std::string> names(n);
  std::vector<STATIC_REAL_DATA> reals(n);
  std::vector<std::vector<const char*>> defines(n), uses(n);
  std::vector<EQUATION_INFO> eqs(n);
  for (int k = 0; k < n; ++k) names[k] = "v" + std::to_string(k);
  for (int k = 0; k < n; ++k) {
    reals[k].info.name = names[k].c_str();
    reals[k].info.id = 1000 + k;
    defines[k] = {names[k].c_str()};
    uses[k] = {names[k / 2].c_str(), names[k / 3].c_str()};
    eqs[k].id = k;
    eqs[k].varCount = 1;
    eqs[k].vars = defines[k].data();
    eqs[k].secondCount = 2;
    eqs[k].secondTexts = uses[k].data();
  }
  qbx_model_info_set_equations(eqs.data(), n);
  MODEL_DATA model{};
  model.realVarInfo = reals.data();
  model.numberOfRealVariables = n;
  std::vector<int> ids(n);
  for (int k = 0; k < n; ++k) ids[k] = k;
  MODEL_DATA* m = &model;
  const int* list = ids.data();
  int failures = 0;
  for (int at = 1;; ++at) {
    model.evalDag = nullptr;
    FAIL_AT = at;
    const std::string text = classic_test::raised([&] { buildEvalDAG_ODE(m, n, list); });
    FAIL_AT = 0;
    freeEvalDAG(static_cast<EVAL_DAG*>(model.evalDag));
    if (text.empty()) break;
    ASSERT_EQ(text, "out of memory") << "allocation " << at;
    ++failures;
    ASSERT_LT(at, 10000);
  }
  // The DAG's arrays, one entry per name, the table's growth and the dependency block.
  EXPECT_GT(failures, n);
  qbx_model_info_set_equations(nullptr, 0);
}

}  // namespace
