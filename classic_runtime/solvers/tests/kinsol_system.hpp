// One nonlinear system of a classic instance for the KINSOL solvers' tests: the record with its
// start vectors, nominals and bounds, a residual and an optional analytic Jacobian given as
// functions, a compressed-column sparsity pattern with a greedy column colouring, and the
// problems of the Moré-Garbow-Hillstrom collection (and a few more) that the tests solve.
#pragma once

#include <pthread.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "classic_equation_solvers/classic_records.h"
#include "classic_equation_solvers/kinsolSolver.h"
#include "classic_equation_solvers/kinsol_b.h"
#include "classic_fixture.hpp"
#include "mgh_problems.hpp"

namespace kinsol_test {

using Residual = std::function<void(const double* x, double* f)>;
using Jacobian = std::function<void(const double* x, double* jac)>;  // column-major n x n

// A compressed-column pattern of an n x n matrix from its (row, column) entries, coloured
// greedily (columns that share a row get different colours).
class Pattern {
 public:
  Pattern(int n, std::vector<std::pair<int, int>> entries) : n_(n) {
    std::sort(entries.begin(), entries.end(),
              [](auto a, auto b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    starts_.assign(n + 1, 0);
    for (auto [r, c] : entries) {
      rows_.push_back(uint32_t(r));
      ++starts_[c + 1];
    }
    for (int c = 0; c < n; ++c) starts_[c + 1] += starts_[c];
    colours_.assign(n, 0);
    int count = 0;
    for (int c = 0; c < n; ++c) {
      std::set<int> taken;
      for (int d = 0; d < c; ++d)
        if (shares_row(c, d)) taken.insert(int(colours_[d]));
      int colour = 1;
      while (taken.count(colour)) ++colour;
      colours_[c] = uint32_t(colour);
      count = std::max(count, colour);
    }
    if (rows_.empty()) rows_.push_back(0);
    data_.nonZeroCount = uint32_t(entries.size());
    data_.columnStarts = starts_.data();
    data_.rowIndices = rows_.data();
    data_.columnColors = colours_.data();
    data_.colorCount = count;
    data_.columnCount = uint32_t(n);
  }
  static Pattern dense(int n) {
    std::vector<std::pair<int, int>> all;
    for (int c = 0; c < n; ++c)
      for (int r = 0; r < n; ++r) all.push_back({r, c});
    return Pattern(n, all);
  }
  Pattern(const Pattern& other) : Pattern(other.n_, other.entries()) {}
  Pattern& operator=(const Pattern&) = delete;

  std::vector<std::pair<int, int>> entries() const {
    std::vector<std::pair<int, int>> out;
    for (int c = 0; c < n_; ++c)
      for (uint32_t p = starts_[c]; p < starts_[c + 1]; ++p) out.push_back({int(rows_[p]), c});
    return out;
  }
  bool has(int r, int c) const {
    for (uint32_t p = starts_[c]; p < starts_[c + 1]; ++p)
      if (int(rows_[p]) == r) return true;
    return false;
  }
  SPARSE_PATTERN_DATA* get() { return &data_; }
  const std::vector<uint32_t>& starts() const { return starts_; }
  const std::vector<uint32_t>& rows() const { return rows_; }
  const std::vector<uint32_t>& colours() const { return colours_; }
  int colour_count() const { return data_.colorCount; }

 private:
  bool shares_row(int c, int d) const {
    for (uint32_t p = starts_[c]; p < starts_[c + 1]; ++p)
      for (uint32_t q = starts_[d]; q < starts_[d + 1]; ++q)
        if (rows_[p] == rows_[q]) return true;
    return false;
  }
  int n_;
  std::vector<uint32_t> starts_, rows_, colours_;
  SPARSE_PATTERN_DATA data_{};
};

// A test problem: residual, analytic Jacobian, start, known root (empty when none is given),
// structure (empty: dense) and bounds (empty: none).
struct Problem {
  std::string name;
  int n;
  Residual f;
  Jacobian jac;
  std::vector<double> start;
  std::vector<double> root;
  std::vector<std::pair<int, int>> structure;
  std::vector<double> min, max;
  std::vector<double> nominal;

  Pattern pattern() const { return structure.empty() ? Pattern::dense(n) : Pattern(n, structure); }
};

// A problem of the collection with its name, known root and structure.
inline Problem from(std::string name, const mgh::Problem& p, std::vector<double> root,
                    std::vector<std::pair<int, int>> structure = {}) {
  return {std::move(name),      p.n, p.f, p.jac, p.start, std::move(root),
          std::move(structure), {},  {},  {}};
}

inline Problem rosenbrock() {
  return from("rosenbrock", mgh::rosenbrock(), {1.0, 1.0});
}
inline Problem powell_singular() {
  return from("powell_singular", mgh::powell_singular(), {});
}
inline Problem helical_valley() {
  return from("helical_valley", mgh::helical_valley(), {1.0, 0.0, 0.0});
}

// Broyden tridiagonal of n unknowns with its tridiagonal structure.
inline Problem broyden_tridiagonal(int n = 10) {
  std::vector<std::pair<int, int>> s;
  for (int i = 0; i < n; ++i)
    for (int c = std::max(0, i - 1); c <= std::min(n - 1, i + 1); ++c) s.push_back({i, c});
  return from("broyden_tridiagonal", mgh::broyden_tridiagonal(n), {}, s);
}

// x_i^2 = a_i with x >= 0 (min 0, max 10): the roots sqrt(a_i); the bounds become constraints.
inline Problem bounded_squares() {
  return {"bounded_squares", 3,
          [](const double* x, double* f) {
            f[0] = x[0] * x[0] - 4.0;
            f[1] = x[1] * x[1] - 2.0 + 0.1 * x[0];
            f[2] = x[2] * x[2] * x[2] - 27.0;
          },
          [](const double* x, double* j) {
            j[0] = 2.0 * x[0];
            j[1] = 0.1;
            j[2] = 0.0;
            j[3] = 0.0;
            j[4] = 2.0 * x[1];
            j[5] = 0.0;
            j[6] = 0.0;
            j[7] = 0.0;
            j[8] = 3.0 * x[2] * x[2];
          },
          {0.5, 0.5, 0.5}, {2.0, std::sqrt(1.8), 3.0},
          {{0, 0}, {1, 0}, {1, 1}, {2, 2}}, {0.0, 0.0, 0.0}, {10.0, 10.0, 10.0}, {}};
}

// A 3 x 3 system with a known Jacobian: f = (x0^2 + x1 - 3, 2 x1 x2 - 4, x0 + x2^3 - 9).
inline Problem three() {
  return {"three", 3,
          [](const double* x, double* f) {
            f[0] = x[0] * x[0] + x[1] - 3.0;
            f[1] = 2.0 * x[1] * x[2] - 4.0;
            f[2] = x[0] + x[2] * x[2] * x[2] - 9.0;
          },
          [](const double* x, double* j) {
            j[0] = 2.0 * x[0];
            j[1] = 0.0;
            j[2] = 1.0;
            j[3] = 1.0;
            j[4] = 2.0 * x[2];
            j[5] = 0.0;
            j[6] = 0.0;
            j[7] = 2.0 * x[1];
            j[8] = 3.0 * x[2] * x[2];
          },
          {1.5, -2.0, 0.5}, {}, {{0, 0}, {2, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}}, {}, {},
          {2.0, 1.0, 0.25}};
}

inline std::vector<double> values(N_Vector v) {
  return std::vector<double>(N_VGetArrayPointer(v), N_VGetArrayPointer(v) + N_VGetLength(v));
}

// The dense matrix of J (dense or compressed-column), column-major.
inline std::vector<double> dense_of(SUNMatrix J, int n) {
  std::vector<double> out(size_t(n) * n, 0.0);
  if (SUNMatGetID(J) == SUNMATRIX_DENSE) {
    std::copy(SM_DATA_D(J), SM_DATA_D(J) + n * n, out.begin());
  } else {
    for (int c = 0; c < n; ++c)
      for (sunindextype p = SM_INDEXPTRS_S(J)[c]; p < SM_INDEXPTRS_S(J)[c + 1]; ++p)
        out[size_t(c) * n + SM_INDEXVALS_S(J)[p]] = SM_DATA_S(J)[p];
  }
  return out;
}

// The system of a test: the instance, its record and the KINSOL record once allocated. The
// analytic Jacobian's column function gives the entries of the pattern only.
class KinsolSystem {
 public:
  KinsolSystem(const Problem& p, bool analytic)
      : problem(p), pattern(p.pattern()), nlsx(p.n), old(p.n), extrapolation(p.start),
        nominal(p.nominal.empty() ? std::vector<double>(p.n, 1.0) : p.nominal), sign(p.n, 1.0),
        min(p.min), max(p.max), n_(p.n), analytic_(analytic && p.jac), last_x_(p.start) {
    equations_.resize(8);
    for (int i = 0; i < 8; ++i) equations_[i].id = i;
    qbx_model_info_set_equations(equations_.data(), 8);
    record.varCount = n_;
    record.equationId = 5;
    record.scaleNominals = nominal.data();
    record.scaleSigns = sign.data();
    record.lowerBounds = min.empty() ? nullptr : min.data();
    record.upperBounds = max.empty() ? nullptr : max.data();
    record.currentValues = nlsx.data();
    record.spareValuesFirst = old.data();
    record.spareValuesSecond = extrapolation.data();
    record.residualCallback = reinterpret_cast<qbx_generic_fn>(&KinsolSystem::residual_entry);
    record.analyticJacobianIndex = -1;
    record.jacobianPattern = pattern.get();
    if (analytic_) {
      record.analyticJacobianIndex = 0;
      dense_.assign(size_t(n_) * n_, 0.0);
      seeds_.assign(n_, 0.0);
      results_.assign(n_, 0.0);
      jac_.columnCount = uint64_t(n_);
      jac_.rowCount = uint64_t(n_);
      jac_.forwardPattern = pattern.get();
      jac_.forwardSeeds = seeds_.data();
      jac_.forwardResults = results_.data();
      jac_.forwardColumnFunction = &KinsolSystem::column_entry;
      inst.state.jacobians = &jac_;
    }
    inst.state.nonlinearSystems = &record;
    inst.slot.time = 0.25;
    current() = this;
  }
  ~KinsolSystem() {
    current() = this;
    if (kinsol != nullptr) nlsKinsolFree(kinsol);
    if (variant != nullptr) B_nlsKinsolFree(variant);
    qbx_model_info_set_equations(nullptr, 0);
    current() = nullptr;
  }
  KinsolSystem(const KinsolSystem&) = delete;
  KinsolSystem& operator=(const KinsolSystem&) = delete;

  // Allocates the KINSOL record (the experimental solver's with use_variant); the raised text or
  // "".
  std::string allocate(int method, int attemptRetry, bool patternAvailable = true) {
    record.linearSolverSelector = method;
    current() = this;
    return raised([&] {
      NLS_USERDATA* user = initNlsUserData(&inst.data, &inst.td, 0);
      if (use_variant) {
        variant = B_nlsKinsolAllocate(n_, user, attemptRetry, patternAvailable ? 1 : 0);
        record.solverScratch = variant;
      } else {
        kinsol = nlsKinsolAllocate(n_, user, attemptRetry, patternAvailable ? 1 : 0);
        record.solverScratch = kinsol;
      }
    });
  }
  int solve() {
    current() = this;
    int result = -1;
    const std::string text = raised([&] {
      result = use_variant ? B_nlsKinsolSolve(&inst.data, &inst.td, &record)
                           : nlsKinsolSolve(&inst.data, &inst.td, &record);
    });
    last_raised = text;
    return result;
  }
  // Runs call under a frame of the instance's thread data: the raised text or "".
  template <class F>
  std::string raised(F&& call) {
    static thread_local std::jmp_buf frame;
    inst.td.sim_jumper = &frame;
    volatile bool jumped = false;
    if (setjmp(frame) == 0) {
      call();
    } else {
      jumped = true;
    }
    inst.td.sim_jumper = nullptr;
    std::string text;
    if (jumped) {
      const char* pending = qbx_error_pending();
      text = pending != nullptr ? pending : "(no text)";
      qbx_error_take(nullptr);
    }
    return text;
  }

  // The analytic Jacobian at x, column-major.
  std::vector<double> analytic_at(const std::vector<double>& x) const {
    std::vector<double> j(size_t(n_) * n_);
    problem.jac(x.data(), j.data());
    return j;
  }

  Problem problem;
  Pattern pattern;
  classic_test::Instance inst;
  NONLINEAR_SYSTEM_DATA record{};
  KINSOL_SOLVER_DATA* kinsol = nullptr;
  bool use_variant = false;
  B_KINSOL_SOLVER_DATA* variant = nullptr;
  std::vector<double> nlsx, old, extrapolation, nominal, sign, min, max;
  std::vector<std::vector<double>> points;  // x of every residual evaluation
  std::string last_raised;
  // Called before each residual evaluation (may raise or mark the evaluation failed).
  std::function<void(const double* x, RESIDUAL_USERDATA* context)> on_residual;
  // Alters the analytic Jacobian after the problem's function filled it.
  std::function<void(double* jac)> alter_jacobian;

  static KinsolSystem*& current() {
    static thread_local KinsolSystem* system = nullptr;
    return system;
  }

 private:
  static void residual_entry(void* context, const double* x, double* f, const int* flag) {
    (void)flag;
    KinsolSystem* s = current();
    auto* c = static_cast<RESIDUAL_USERDATA*>(context);
    EXPECT_EQ(c->data, &s->inst.data);
    EXPECT_EQ(c->threadData, &s->inst.td);
    s->points.emplace_back(x, x + s->n_);
    std::copy(x, x + s->n_, s->last_x_.begin());
    if (s->on_residual) s->on_residual(x, c);
    s->problem.f(x, f);
  }
  static int column_entry(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA* jac, JACOBIAN_DATA*) {
    KinsolSystem* s = current();
    s->problem.jac(s->last_x_.data(), s->dense_.data());
    if (s->alter_jacobian) s->alter_jacobian(s->dense_.data());
    const int n = s->n_;
    for (int r = 0; r < n; ++r) {
      jac->forwardResults[r] = 0.0;
      for (int c = 0; c < n; ++c)
        if (jac->forwardSeeds[c] != 0.0 && s->pattern.has(r, c))
          jac->forwardResults[r] += s->dense_[size_t(c) * n + r];
    }
    return 0;
  }

  int n_;
  bool analytic_;
  std::vector<double> last_x_;
  std::vector<EQUATION_INFO> equations_;
  JACOBIAN_DATA jac_{};
  std::vector<double> dense_, seeds_, results_;
};

// printf of values, the independent rendering of expected lines.
template <class... A>
std::string fmt(const char* format, A... values) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

}  // namespace kinsol_test
