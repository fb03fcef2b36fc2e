// Evaluation dependencies on hand-made equation tables: the lists of a chain and a diamond, the
// Jacobian's variable count, a variable defined twice, unknown and out-of-range names, the
// selection against a reachability reference, the raised errors and builds on two threads.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "classic_equation_solvers/evalDAG.h"
#include "classic_fixture.hpp"

namespace {

using classic_test::Capture;
using classic_test::raised;

// One equation of a hand-made table: the variables it defines and the ones it uses.
struct Eq {
  std::vector<const char*> defines;
  std::vector<const char*> uses;
};

// A model with real variables v0, v1, ... (ids 1000 + k unless given) and an equation table.
struct Table {
  std::vector<std::string> names;
  std::vector<STATIC_REAL_DATA> reals;
  std::vector<Eq> eqs;
  std::vector<EQUATION_INFO> infos;
  MODEL_DATA model{};
  Table(int variables, std::vector<Eq> equations, std::vector<int> ids = {})
      : names(variables), reals(variables), eqs(std::move(equations)) {
    for (int k = 0; k < variables; ++k) {
      names[k] = "v" + std::to_string(k);
      reals[k].info.name = names[k].c_str();
      reals[k].info.id = ids.empty() ? 1000 + k : ids[k];
    }
    model.realVarInfo = reals.data();
    model.numberOfRealVariables = variables;
    for (std::size_t j = 0; j < eqs.size(); ++j) {
      EQUATION_INFO e{};
      e.id = int(j);
      e.varCount = int(eqs[j].defines.size());
      e.vars = eqs[j].defines.data();
      e.secondCount = int(eqs[j].uses.size());
      e.secondTexts = eqs[j].uses.data();
      infos.push_back(e);
    }
    qbx_model_info_set_equations(infos.data(), int64_t(infos.size()));
  }
  ~Table() { qbx_model_info_set_equations(nullptr, 0); }
  EVAL_DAG* build(std::vector<int> ids) {
    buildEvalDAG_ODE(&model, ids.size(), ids.data());
    return static_cast<EVAL_DAG*>(model.evalDag);
  }
};

std::vector<int64_t> deps(const EVAL_DAG* dag, uint64_t j) {
  return std::vector<int64_t>(dag->deps[j], dag->deps[j] + dag->depCount[j]);
}

std::vector<int64_t> solved_by(const EVAL_DAG* dag) {
  return std::vector<int64_t>(dag->varSolvedBy, dag->varSolvedBy + dag->nVariables);
}

std::vector<uint64_t> selected(const EVAL_SELECTION* s) {
  return std::vector<uint64_t>(s->indices, s->indices + s->count);
}

TEST(EvalDag, ChainListsTheSolvingPositions) {
  Capture capture;
  // v0 = f(), v1 = g(v0), v2 = h(v1, v0)
  Table t(3, {{{"v0"}, {}}, {{"v1"}, {"v0"}}, {{"v2"}, {"v1", "v0"}}});
  EVAL_DAG* dag = t.build({0, 1, 2});
  EXPECT_EQ(dag->nVariables, 3u);
  EXPECT_EQ(dag->nEquations, 3u);
  EXPECT_EQ(solved_by(dag), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(deps(dag, 0), (std::vector<int64_t>{}));
  EXPECT_EQ(deps(dag, 1), (std::vector<int64_t>{0}));
  EXPECT_EQ(deps(dag, 2), (std::vector<int64_t>{1, 0}));
  // The lists lie in one block in list order.
  EXPECT_EQ(dag->deps[2], dag->deps[1] + 1);
  EVAL_SELECTION* s = allocEvalSelection(dag);
  dag->active[1] = 1;
  activateEvalDependencies(s);
  EXPECT_EQ(selected(s), (std::vector<uint64_t>{0, 1}));
  clearEvalSelection(s);
  EXPECT_EQ(s->count, 0u);
  EXPECT_EQ(dag->active[0] + dag->active[1] + dag->active[2], 0);
  freeEvalSelection(s);
  freeEvalDAG(dag);
}

TEST(EvalDag, DiamondSelectsBothBranches) {
  Capture capture;
  // Positions follow the list, not the ids: the list names equations 3, 1, 2, 0.
  Table t(4, {{{"v3"}, {"v1", "v2"}}, {{"v1"}, {"v0"}}, {{"v2"}, {"v0"}}, {{"v0"}, {}}});
  EVAL_DAG* dag = t.build({3, 1, 2, 0});
  EXPECT_EQ(solved_by(dag), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(deps(dag, 3), (std::vector<int64_t>{1, 2}));
  EVAL_SELECTION* s = allocEvalSelection(dag);
  dag->active[3] = 1;
  activateEvalDependencies(s);
  EXPECT_EQ(selected(s), (std::vector<uint64_t>{0, 1, 2, 3}));
  clearEvalSelection(s);
  dag->active[2] = 1;
  activateEvalDependencies(s);
  EXPECT_EQ(selected(s), (std::vector<uint64_t>{0, 2}));
  freeEvalSelection(s);
  freeEvalDAG(dag);
}

TEST(EvalDag, JacobianDagCountsRowsAndTemporaries) {
  Capture capture;
  Table t(2, {{{"v0"}, {}}, {{"v1"}, {"v0"}}});
  JACOBIAN_DATA jac{};
  jac.rowCount = 3;
  jac.forwardTmpCount = 4;
  std::vector<int> ids{0, 1};
  buildEvalDAG_Jac(&jac, &t.model, 2, ids.data());
  EVAL_DAG* dag = static_cast<EVAL_DAG*>(jac.dependencyGraph);
  ASSERT_NE(dag, nullptr);
  EXPECT_EQ(dag->nVariables, 7u);
  EXPECT_EQ(solved_by(dag), (std::vector<int64_t>{0, 1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(t.model.evalDag, nullptr);
  freeEvalDAG(dag);
}

TEST(EvalDag, VariableSolvedTwiceIsReportedOnce) {
  Capture capture;
  Table t(2, {{{"v0"}, {}}, {{"v0"}, {}}, {{"v1"}, {"v0"}}});
  EVAL_DAG* dag = t.build({0, 1, 2});
  // The DAG keeps the second solver; the name table, and so the second pass, the first.
  EXPECT_EQ(dag->varSolvedBy[0], 1);
  EXPECT_EQ(deps(dag, 2), (std::vector<int64_t>{0}));
  std::vector<std::string> errors;
  for (const auto& m : classic_test::messages())
    errors.push_back(std::to_string(m.type) + " " + std::to_string(m.stream) + " " +
                     std::to_string(m.opens) + " " + m.text);
  EXPECT_EQ(errors,
            (std::vector<std::string>{"3 1 1 Variable v0 is solved in more than one equation.",
                                      "3 1 0 originally solved in 0, now in 1", "-1 1 0 <close>"}));
  freeEvalDAG(dag);
}

TEST(EvalDag, UnknownNamesOutOfRangeIndicesAndLowIds) {
  Capture capture;
  // v1 has id 1005 (index 5, beyond the 3 variables); v2 has id 7 (index -1: not tracked).
  Table t(3, {{{"v1"}, {}}, {{"v2", "v0"}, {"v1", "w", "v2"}}}, {1000, 1005, 7});
  EVAL_DAG* dag = t.build({0, 1});
  EXPECT_EQ(solved_by(dag), (std::vector<int64_t>{1, -1, -1}));
  // v1 is still solved by position 0 in the name table; "w" is unknown; v2 never solved.
  EXPECT_EQ(deps(dag, 1), (std::vector<int64_t>{0, -1, -1}));
  freeEvalDAG(dag);
}

TEST(EvalDag, ZeroEquationsHaveNoLists) {
  Capture capture;
  Table t(2, {});
  EVAL_DAG* dag = t.build({});
  EXPECT_EQ(dag->nEquations, 0u);
  EXPECT_EQ(dag->depCount, nullptr);
  EXPECT_EQ(dag->deps, nullptr);
  EXPECT_EQ(dag->active, nullptr);
  EVAL_SELECTION* s = allocEvalSelection(dag);
  activateEvalDependencies(s);
  EXPECT_EQ(s->count, 0u);
  freeEvalSelection(s);
  freeEvalDAG(dag);
  EVAL_DAG* empty = allocEvalDAG(0, 0);
  EXPECT_EQ(empty->varSolvedBy, nullptr);
  freeEvalDAG(empty);
  freeEvalDAG(nullptr);
  freeEvalSelection(nullptr);
}

TEST(EvalDag, LaterPositionIsMarkedButNotFollowed) {
  Capture capture;
  // Position 0 uses v1 (solved at 1), which uses v2 (solved at 2): out of evaluation order.
  Table t(3, {{{"v0"}, {"v1"}}, {{"v1"}, {"v2"}}, {{"v2"}, {}}});
  EVAL_DAG* dag = t.build({0, 1, 2});
  EVAL_SELECTION* s = allocEvalSelection(dag);
  dag->active[0] = 1;
  activateEvalDependencies(s);
  EXPECT_EQ(selected(s), (std::vector<uint64_t>{0, 1}));
  freeEvalSelection(s);
  freeEvalDAG(dag);
}

struct NullCase {
  const char* name;
  int which;
  const char* text;
};
void PrintTo(const NullCase& c, std::ostream* os) {
  *os << c.name;
}
class NullArguments : public ::testing::TestWithParam<NullCase> {};

TEST_P(NullArguments, Raise) {
  Capture capture;
  const int which = GetParam().which;
  const std::string text = raised([which] {
    if (which == 0) clearEvalSelection(nullptr);
    if (which == 1) activateEvalDependencies(nullptr);
    if (which == 2) allocEvalSelection(nullptr);
  });
  EXPECT_EQ(text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Texts, NullArguments,
                         ::testing::Values(NullCase{"ClearSelection", 0, "selection is NULL."},
                                           NullCase{"Activate", 1, "selection is NULL."},
                                           NullCase{"SelectionOfNoDag", 2, "No DAG was given."}),
                         [](const auto& info) { return std::string(info.param.name); });

// A random acyclic list: equation j defines v_j and uses a few variables solved earlier (and
// now and then one that nothing solves).
struct RandomTable {
  std::vector<std::string> extra;
  std::vector<std::vector<int>> uses;  // positions, -1 for the unknown name
  std::vector<Eq> eqs;
};

RandomTable random_table(std::mt19937& rng, int n, const std::vector<std::string>& names) {
  RandomTable r;
  r.uses.resize(n);
  for (int j = 0; j < n; ++j) {
    Eq e;
    e.defines.push_back(names[j].c_str());
    const int k = j == 0 ? 0 : int(rng() % 4);
    for (int i = 0; i < k; ++i) {
      if (rng() % 10 == 0) {
        e.uses.push_back("unknown");
        r.uses[j].push_back(-1);
      } else {
        const int dep = int(rng() % j);
        e.uses.push_back(names[dep].c_str());
        r.uses[j].push_back(dep);
      }
    }
    r.eqs.push_back(e);
  }
  return r;
}

int sweep_count() {
  const char* env = std::getenv("QUARBEL_EVAL_DAG_SWEEP");
  return env != nullptr ? std::atoi(env) : 1000;
}

TEST(EvalDag, SelectionEqualsReachabilityOnRandomLists) {
  Capture capture;
  std::mt19937 rng(4242);
  const int runs = sweep_count();
  for (int run = 0; run < runs; ++run) {
    const int n = 1 + int(rng() % 30);
    Table base(n, {});
    RandomTable r = random_table(rng, n, base.names);
    Table t(n, r.eqs);
    std::vector<int> ids(n);
    for (int j = 0; j < n; ++j) ids[j] = j;
    EVAL_DAG* dag = t.build(ids);
    // Reference: everything reachable from the wanted positions by a depth-first walk.
    std::vector<int> wanted(n, 0), reach(n, 0), stack;
    for (int j = 0; j < n; ++j)
      if (rng() % 5 == 0) wanted[j] = 1;
    for (int j = 0; j < n; ++j)
      if (wanted[j]) stack.push_back(j);
    while (!stack.empty()) {
      const int j = stack.back();
      stack.pop_back();
      if (reach[j]) continue;
      reach[j] = 1;
      for (int d : r.uses[j])
        if (d >= 0) stack.push_back(d);
    }
    EVAL_SELECTION* s = allocEvalSelection(dag);
    for (int j = 0; j < n; ++j) dag->active[j] = wanted[j];
    activateEvalDependencies(s);
    std::vector<uint64_t> expected;
    for (int j = 0; j < n; ++j)
      if (reach[j]) expected.push_back(uint64_t(j));
    ASSERT_EQ(selected(s), expected) << "run " << run;
    freeEvalSelection(s);
    freeEvalDAG(dag);
  }
}

TEST(EvalDag, BuildsOnTwoThreadsEqualSequentialBuilds) {
  Capture capture;
  // One table serves both models; each model has its own variables.
  std::vector<Eq> eqs;
  std::vector<std::string> a_names, b_names;
  for (int k = 0; k < 200; ++k) a_names.push_back("a" + std::to_string(k));
  for (int k = 0; k < 200; ++k) b_names.push_back("b" + std::to_string(k));
  std::vector<std::vector<const char*>> storage;
  for (int k = 0; k < 200; ++k)
    eqs.push_back({{a_names[k].c_str()}, {a_names[k / 2].c_str(), b_names[k].c_str()}});
  for (int k = 0; k < 200; ++k)
    eqs.push_back({{b_names[k].c_str()}, {b_names[k / 3].c_str(), a_names[k].c_str()}});
  Table t(0, eqs);
  auto model_of = [](std::vector<std::string>& names, std::vector<STATIC_REAL_DATA>& reals) {
    MODEL_DATA m{};
    reals.resize(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
      reals[k].info.name = names[k].c_str();
      reals[k].info.id = int(1000 + k);
    }
    m.realVarInfo = reals.data();
    m.numberOfRealVariables = int64_t(names.size());
    return m;
  };
  std::vector<STATIC_REAL_DATA> ra, rb;
  MODEL_DATA ma = model_of(a_names, ra), mb = model_of(b_names, rb);
  std::vector<int> ids_a(200), ids_b(200);
  for (int k = 0; k < 200; ++k) ids_a[k] = k, ids_b[k] = 200 + k;
  auto lists = [](const EVAL_DAG* dag) {
    std::vector<std::vector<int64_t>> out;
    for (uint64_t j = 0; j < dag->nEquations; ++j) out.push_back(deps(dag, j));
    out.push_back(solved_by(dag));
    return out;
  };
  buildEvalDAG_ODE(&ma, 200, ids_a.data());
  buildEvalDAG_ODE(&mb, 200, ids_b.data());
  const auto seq_a = lists(static_cast<EVAL_DAG*>(ma.evalDag));
  const auto seq_b = lists(static_cast<EVAL_DAG*>(mb.evalDag));
  freeEvalDAG(static_cast<EVAL_DAG*>(ma.evalDag));
  freeEvalDAG(static_cast<EVAL_DAG*>(mb.evalDag));
  for (int round = 0; round < 20; ++round) {
    std::thread ta([&] { buildEvalDAG_ODE(&ma, 200, ids_a.data()); });
    std::thread tb([&] { buildEvalDAG_ODE(&mb, 200, ids_b.data()); });
    ta.join();
    tb.join();
    EXPECT_EQ(lists(static_cast<EVAL_DAG*>(ma.evalDag)), seq_a);
    EXPECT_EQ(lists(static_cast<EVAL_DAG*>(mb.evalDag)), seq_b);
    freeEvalDAG(static_cast<EVAL_DAG*>(ma.evalDag));
    freeEvalDAG(static_cast<EVAL_DAG*>(mb.evalDag));
  }
  // Each model's names resolve to its own variables: a_k uses a_{k/2} (solved at k/2) and b_k,
  // which model a does not know.
  EXPECT_EQ(seq_a[7], (std::vector<int64_t>{3, -1}));
  EXPECT_EQ(seq_b[7], (std::vector<int64_t>{2, -1}));
}

}  // namespace
