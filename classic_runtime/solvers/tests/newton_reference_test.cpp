// The damped Newton iteration against MINPACK's hybrid method (cminpack hybrj1) on problems of
// the Moré-Garbow-Hillstrom collection, and its linear solves against reference LAPACK.
#include <cminpack.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mgh_problems.hpp"
#include "newton_problem.hpp"
#include "ref_lapack/ref_lapack.hpp"

namespace {

using newton_test::Problem;
using newton_test::Record;

struct Mgh {
  std::string name;
  int n;
  std::vector<double> start;
  std::function<void(const double*, double*)> f;
  std::function<void(const double*, double*)> jac;  // column-major
  double agreement;
};

Mgh from(const std::string& name, const mgh::Problem& p, double agreement) {
  return {name, p.n, p.start, p.f, p.jac, agreement};
}

Mgh rosenbrock() {
  return from("rosenbrock", mgh::rosenbrock(), 1e-8);
}
Mgh powell_singular() {
  return from("powell_singular", mgh::powell_singular(), 1e-5);
}
Mgh helical_valley() {
  return from("helical_valley", mgh::helical_valley(), 1e-8);
}
Mgh broyden_tridiagonal(int n) {
  return from("broyden_tridiagonal_" + std::to_string(n), mgh::broyden_tridiagonal(n), 1e-8);
}
Mgh discrete_boundary_value(int n) {
  return from("discrete_boundary_value_" + std::to_string(n), mgh::discrete_boundary_value(n),
              1e-8);
}

int hybrj_callback(void* p, int n, const double* x, double* fvec, double* fjac, int ldfjac,
                   int iflag) {
  const Mgh& m = *static_cast<const Mgh*>(p);
  if (iflag == 1) {
    m.f(x, fvec);
  } else if (iflag == 2) {
    std::vector<double> j(size_t(n) * n);
    m.jac(x, j.data());
    for (int c = 0; c < n; ++c)
      for (int r = 0; r < n; ++r) fjac[r + c * ldfjac] = j[r + c * n];
  }
  return 0;
}

// The root hybrj1 finds from the problem's start, or an empty vector when it fails.
std::vector<double> hybrid_root(const Mgh& m) {
  std::vector<double> x = m.start, fvec(m.n), fjac(size_t(m.n) * m.n);
  std::vector<double> wa(size_t(m.n) * (m.n + 13) / 2 + 1);
  const int info = hybrj1(hybrj_callback, const_cast<Mgh*>(&m), m.n, x.data(), fvec.data(),
                          fjac.data(), m.n, 1e-15, wa.data(), int(wa.size()));
  if (info != 1 && info != 4 && info != 3) return {};
  return x;
}

struct Solve {
  std::vector<double> a;  // the Jacobian
  std::vector<double> b;  // the residual
};

class MoreGarbowHillstrom : public ::testing::TestWithParam<Mgh> {};

TEST_P(MoreGarbowHillstrom, RootsAgreeWithTheHybridMethod) {
  const Mgh& m = GetParam();
  Problem p;
  p.n = m.n;
  p.residual = m.f;
  std::vector<Solve> solves;
  p.jacobian = [&](const double* x, double* j) {
    m.jac(x, j);
    solves.push_back({std::vector<double>(j, j + m.n * m.n), {}});
  };
  Record r(m.n);
  r->ftol = 1e-12;
  // Remember the right-hand side each Jacobian is solved with (the residual at x).
  struct Hooked {
    Problem* p;
    std::vector<Solve>* solves;
  } hooked{&p, &solves};
  p.data = r.get();
  for (int i = 0; i < m.n; ++i) r->x[i] = m.start[i];
  r->nfev = 0;
  r->dampingStrategy = NEWTON_DAMPED;
  auto fcn = [](int* n, double* x, double* out, void* user, int fj) -> int {
    auto* h = static_cast<Hooked*>(user);
    if (!fj) {
      Problem::callback(n, x, out, h->p, fj);
      h->solves->back().b.assign(out, out + *n);
      return 1;
    }
    return Problem::callback(n, x, out, h->p, fj);
  };
  _qbx_newton(fcn, r.get(), &hooked);
  ASSERT_EQ(r->info, 1) << m.name;
  const std::vector<double> ours(r->x, r->x + m.n);
  std::vector<double> f(m.n);
  m.f(ours.data(), f.data());
  const int n = m.n;
  EXPECT_LE(enorm(n, f.data()), 1e-10);

  const std::vector<double> theirs = hybrid_root(m);
  ASSERT_FALSE(theirs.empty()) << "hybrj1 failed";
  for (int i = 0; i < n; ++i) EXPECT_NEAR(ours[i], theirs[i], m.agreement) << "x[" << i << "]";

  // Every linear solve of the run equals reference dgetrf2 + dgetrs bit for bit.
  ASSERT_FALSE(solves.empty());
  const ref_lapack::Lapack& ref = ref_lapack::reference();
  for (const Solve& s : solves) {
    Record mine(n);
    std::vector<double> a = s.a, b = s.b;
    std::vector<int> piv(n);
    ASSERT_EQ(solveLinearSystem(n, piv.data(), b.data(), a.data(), mine.get()), 0);
    std::vector<double> ra = s.a, rb = s.b;
    std::vector<int> rpiv(n);
    int info = 0, one = 1;
    if (n == 1) {
      rb[0] /= ra[0];
    } else {
      ref.dgetrf2(&n, &n, ra.data(), &n, rpiv.data(), &info);
      ASSERT_EQ(info, 0);
      ref.dgetrs("N", &n, &one, ra.data(), &n, rpiv.data(), rb.data(), &n, &info, 1);
      EXPECT_EQ(piv, rpiv);
      EXPECT_EQ(a, ra);
    }
    EXPECT_EQ(b, rb);
  }
}

INSTANTIATE_TEST_SUITE_P(Newton, MoreGarbowHillstrom,
                         ::testing::Values(rosenbrock(), powell_singular(), helical_valley(),
                                           broyden_tridiagonal(10), broyden_tridiagonal(64),
                                           discrete_boundary_value(10),
                                           discrete_boundary_value(64)),
                         [](const auto& info) { return info.param.name; });

}  // namespace
