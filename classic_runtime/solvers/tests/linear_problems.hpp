// Sparse linear test problems for the KLU and LIS solvers: a matrix in compressed rows and
// columns with a column colouring, the generated callbacks of both system forms over it, and the
// reference solve with reference LAPACK's dgesv.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "classic_fixture.hpp"
#include "ref_lapack/ref_lapack.hpp"

namespace linear_test {

struct Problem {
  int n = 0;
  // Compressed rows (the generated fill order) and compressed columns (the Jacobian's pattern).
  std::vector<int> row_start, row_col;
  std::vector<double> row_val;
  std::vector<uint32_t> col_start, col_row, colours;
  std::vector<int> col_pos_in_rows;  // for each column-ordered entry, its row-ordered position
  int colour_count = 0;
  std::vector<double> b;
  // Counters and switches of the callbacks.
  int fills = 0, rhs_fills = 0, columns = 0, constants = 0, residuals = 0;
  // From this residual call on, the residual returns {check_value, 0, ...} (-1: never).
  int check_from_call = -1;
  double check_value = 0.0;

  double at(int r, int c) const {
    for (int k = row_start[r]; k < row_start[r + 1]; ++k)
      if (row_col[k] == c) return row_val[k];
    return 0.0;
  }
  std::vector<double> dense() const {  // column-major
    std::vector<double> a(std::size_t(n) * n, 0.0);
    for (int r = 0; r < n; ++r)
      for (int k = row_start[r]; k < row_start[r + 1]; ++k)
        a[std::size_t(row_col[k]) * n + r] = row_val[k];
    return a;
  }
  int nnz() const { return row_start[n]; }
};

// Builds the compressed columns and a greedy colouring (columns of one colour share no row).
inline void finish(Problem& p) {
  const int n = p.n;
  p.col_start.assign(n + 1, 0);
  for (int k = 0; k < p.nnz(); ++k) ++p.col_start[p.row_col[k] + 1];
  for (int c = 0; c < n; ++c) p.col_start[c + 1] += p.col_start[c];
  p.col_row.assign(p.nnz(), 0);
  p.col_pos_in_rows.assign(p.nnz(), 0);
  std::vector<uint32_t> fill(p.col_start.begin(), p.col_start.end() - 1);
  for (int r = 0; r < n; ++r)
    for (int k = p.row_start[r]; k < p.row_start[r + 1]; ++k) {
      const uint32_t at = fill[p.row_col[k]]++;
      p.col_row[at] = uint32_t(r);
      p.col_pos_in_rows[at] = k;
    }
  p.colours.assign(n, 0);
  p.colour_count = 0;
  for (int c = 0; c < n; ++c) {
    for (uint32_t colour = 1;; ++colour) {
      bool clash = false;
      for (int d = 0; d < c && !clash; ++d) {
        if (p.colours[d] != colour) continue;
        for (uint32_t i = p.col_start[c]; i < p.col_start[c + 1] && !clash; ++i)
          for (uint32_t j = p.col_start[d]; j < p.col_start[d + 1] && !clash; ++j)
            clash = p.col_row[i] == p.col_row[j];
      }
      if (!clash) {
        p.colours[c] = colour;
        p.colour_count = std::max(p.colour_count, int(colour));
        break;
      }
    }
  }
}

// A random sparse matrix with a dominant diagonal (well conditioned) and a right-hand side.
inline Problem random_problem(std::mt19937& rng, int n, double density) {
  Problem p;
  p.n = n;
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  p.row_start.push_back(0);
  for (int r = 0; r < n; ++r) {
    double sum = 0.0;
    std::vector<std::pair<int, double>> row;
    for (int c = 0; c < n; ++c) {
      if (c == r) continue;
      if (std::uniform_real_distribution<double>(0, 1)(rng) < density) {
        const double v = u(rng);
        sum += std::fabs(v);
        row.push_back({c, v});
      }
    }
    row.push_back({r, (sum + 1.0) * (u(rng) < 0 ? -1.5 : 1.5)});
    std::sort(row.begin(), row.end());
    for (auto [c, v] : row) {
      p.row_col.push_back(c);
      p.row_val.push_back(v);
    }
    p.row_start.push_back(int(p.row_col.size()));
  }
  for (int r = 0; r < n; ++r) p.b.push_back(u(rng) * 10.0);
  finish(p);
  return p;
}

// The explicit small matrix given row by row (zeros are not stored).
inline Problem fixed_problem(int n, const std::vector<double>& rows, const std::vector<double>& b) {
  Problem p;
  p.n = n;
  p.row_start.push_back(0);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c)
      if (rows[std::size_t(r) * n + c] != 0.0) {
        p.row_col.push_back(c);
        p.row_val.push_back(rows[std::size_t(r) * n + c]);
      }
    p.row_start.push_back(int(p.row_col.size()));
  }
  p.b = b;
  finish(p);
  return p;
}

inline Problem* CURRENT = nullptr;

inline void fill_matrix(SIM_DATA*, THREAD_DATA*, LINEAR_SYSTEM_DATA* system) {
  Problem& p = *CURRENT;
  ++p.fills;
  for (int r = 0; r < p.n; ++r)
    for (int k = p.row_start[r]; k < p.row_start[r + 1]; ++k)
      system->setMatrixElement(r, p.row_col[k], k, p.row_val[k], system);
}

inline void fill_rhs(SIM_DATA*, THREAD_DATA*, LINEAR_SYSTEM_DATA* system) {
  Problem& p = *CURRENT;
  ++p.rhs_fills;
  for (int r = 0; r < p.n; ++r) system->setRhsElement(r, p.b[r], system);
}

// F(x) = A x - b, so that J = A.
inline void residual(void*, const double* x, double* out, const int* flag) {
  Problem& p = *CURRENT;
  EXPECT_EQ(*flag, 0);
  ++p.residuals;
  if (p.check_from_call >= 0 && p.residuals >= p.check_from_call) {
    for (int r = 0; r < p.n; ++r) out[r] = r == 0 ? p.check_value : 0.0;
    return;
  }
  for (int r = 0; r < p.n; ++r) {
    double s = -p.b[r];
    for (int k = p.row_start[r]; k < p.row_start[r + 1]; ++k) s += p.row_val[k] * x[p.row_col[k]];
    out[r] = s;
  }
}

// result = J seed over the pattern.
inline int column(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA* jac, JACOBIAN_DATA*) {
  Problem& p = *CURRENT;
  ++p.columns;
  for (int r = 0; r < p.n; ++r) jac->forwardResults[r] = 0.0;
  for (int c = 0; c < p.n; ++c)
    for (uint32_t k = p.col_start[c]; k < p.col_start[c + 1]; ++k)
      jac->forwardResults[p.col_row[k]] += p.row_val[p.col_pos_in_rows[k]] * jac->forwardSeeds[c];
  return 0;
}

inline int constants(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*, JACOBIAN_DATA*) {
  ++CURRENT->constants;
  return 0;
}

// The records of one linear system over a problem, in either form.
struct System : classic_test::Instance {
  Problem& p;
  LINEAR_SYSTEM_DATA ls{};
  JACOBIAN_DATA jac{};
  SPARSE_PATTERN_DATA pattern{};
  std::vector<double> rhs, seeds, results;
  std::vector<const char*> names;
  std::vector<std::string> name_storage;
  std::vector<EQUATION_INFO> equations;

  System(Problem& problem, int residual_form) : p(problem) {
    CURRENT = &p;
    const int n = p.n;
    rhs.assign(n, 0.0);
    seeds.assign(n, 0.0);
    results.assign(n, 0.0);
    ls.size = n;
    ls.equationIndex = 11;
    ls.jacobianIndex = residual_form ? 0 : -1;
    ls.tornWithJacobian = residual_form;
    ls.fillMatrix = fill_matrix;
    ls.fillRhs = fill_rhs;
    ls.residual = residual;
    ls.rhs = rhs.data();
    pattern.nonZeroCount = uint32_t(p.nnz());
    pattern.columnStarts = p.col_start.data();
    pattern.rowIndices = p.col_row.data();
    pattern.columnColors = p.colours.data();
    pattern.colorCount = p.colour_count;
    pattern.columnCount = uint32_t(n);
    jac.columnCount = uint64_t(n);
    jac.rowCount = uint64_t(n);
    jac.forwardPattern = &pattern;
    jac.forwardSeeds = seeds.data();
    jac.forwardResults = results.data();
    jac.forwardColumnFunction = column;
    ls.jacobian = &jac;
    state.linearSystems = &ls;
    state.jacobians = &jac;
    slot.time = 1.5;
    for (int i = 0; i < n; ++i) name_storage.push_back("x" + std::to_string(i + 1));
    for (const auto& s : name_storage) names.push_back(s.c_str());
    equations.assign(12, EQUATION_INFO{});
    for (int k = 0; k < 12; ++k) equations[k].id = k;
    equations[11].varCount = n;
    equations[11].vars = names.data();
    qbx_model_info_set_equations(equations.data(), 12);
  }
  ~System() {
    qbx_model_info_set_equations(nullptr, 0);
    CURRENT = nullptr;
  }
};

// Reference solution of A x = b by reference LAPACK's dgesv.
inline std::vector<double> reference_solution(const Problem& p) {
  std::vector<double> a = p.dense(), x = p.b;
  std::vector<int> ipiv(p.n);
  int n = p.n, one = 1, info = 0;
  ref_lapack::reference().dgesv(&n, &one, a.data(), &n, ipiv.data(), x.data(), &n, &info);
  EXPECT_EQ(info, 0);
  return x;
}

// |b - A x|_inf / (|A|_inf |x|_inf n eps): the scaled residual of a backward-stable solve.
inline double residual_ratio(const Problem& p, const std::vector<double>& x) {
  double rmax = 0.0, anorm = 0.0, xnorm = 0.0;
  for (int r = 0; r < p.n; ++r) {
    double s = p.b[r], row = 0.0;
    for (int k = p.row_start[r]; k < p.row_start[r + 1]; ++k) {
      s -= p.row_val[k] * x[p.row_col[k]];
      row += std::fabs(p.row_val[k]);
    }
    rmax = std::max(rmax, std::fabs(s));
    anorm = std::max(anorm, row);
    xnorm = std::max(xnorm, std::fabs(x[r]));
  }
  return rmax / (anorm * xnorm * p.n * DBL_EPSILON);
}

inline double max_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0, s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    d = std::max(d, std::fabs(a[i] - b[i]));
    s = std::max(s, std::fabs(b[i]));
  }
  return d / s;
}

// A random problem of a size and density, in the matrix form (0) or the residual form (1).
struct SizeCase {
  const char* name;
  int n;
  double density;
  int residual_form;
};
inline void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

}  // namespace linear_test
