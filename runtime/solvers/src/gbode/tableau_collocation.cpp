// The collocation-type methods of the catalogue (Gauss-Legendre, Radau IA and IIA, Lobatto IIIA,
// IIIB and IIIC), implicit Euler and the trapezoidal rule: their builders, dense-output
// functions and the two-step weight functions of Radau IIA.
//
// The coefficients of the fully implicit methods come from collocation_coefficients.hpp, written
// by runtime/solvers/tools/collocation_tables.py (the rules are in its header). Implicit Euler,
// the trapezoidal rule and the two-step weights of radauIIA2 are exact in binary and written out
// here.
#include <array>
#include <cmath>
#include <cstdint>

#include "collocation_coefficients.hpp"
#include "quarbel_solvers/gbode/tableau_data.hpp"
#include "tableau_build.hpp"

namespace quarbel_solvers::gbode::tableau_data {

using tableau::DenseFn;
using tableau::ErrMethod;
using tableau::ErrSlot;
using tableau::TwoStepFn;

namespace {

namespace co = collocation;

// Which block of A the transformation describes.
enum class Block : std::uint8_t { whole, trailing, leading };

using Lists = co::MethodLists;

struct Setup {
  std::size_t stages;
  std::int32_t order;
  std::int32_t order_embedded;
  bool explicit_first_stage;
  bool stiffly_accurate;
  DenseFn dense;
  Block block;
  TwoStepFn two_step = nullptr;
};

// The builder contract for a fully implicit method: start, set_butcher, flags, dense output and
// the method's own slots, then the transformation of its implicit block.
Tableau fully_implicit(const Lists& l, const Setup& s, bool richardson) {
  Tableau tab = build::start(s.stages, s.order, s.order_embedded, 1.0, richardson);
  tableau::set_butcher(tab, l.c, l.a, l.b, l.bt);
  tab.has_dense_output = true;
  tab.explicit_first_stage = s.explicit_first_stage;
  tab.stiffly_accurate = s.stiffly_accurate;
  tab.dense_output = s.dense;
  if (!l.defect.empty()) {
    tab.defect_weights.emplace(l.defect.begin(), l.defect.end());
    tab.err_defect = ErrSlot{static_cast<std::int32_t>(s.stages), ErrMethod::contractive_defect};
  }
  if (s.two_step != nullptr) {
    tab.two_step_weights = s.two_step;
    tab.err_two_step = ErrSlot{static_cast<std::int32_t>(s.stages), ErrMethod::two_step};
  }
  const std::size_t m = s.block == Block::whole ? s.stages : s.stages - 1;
  tableau::TTransformLists t;
  t.a_inv = l.a_inv;
  t.t = l.t;
  t.t_inv = l.t_inv;
  if (!l.gamma.empty()) t.gamma = l.gamma;
  t.alpha = l.alpha;
  t.beta = l.beta;
  t.explicit_first_stage = s.block == Block::trailing ? 1 : 0;
  t.zero_last_column = s.block == Block::leading ? 1 : 0;
  t.n_real = m % 2;
  t.n_complex = m / 2;
  t.n_gamma = t.n_real;
  t.n_pairs = t.n_complex;
  if (s.block == Block::trailing) {
    t.first_col_t = l.first_col_t;
    t.first_col = l.first_col;
  }
  tableau::set_t_transform_lower(tab, t);
  return tab;
}

// w_j(theta) = sum_k d[j*S + k] theta^k, k < S, by Horner's rule.
template <std::size_t S>
void lagrange_weights(std::span<double> w, double theta, const std::array<double, S * S>& d,
                      const char* function) {
  build::polynomial_weights<S, S>(w, theta, d, function);
}

// K(r) = C |P(r)| / |Q(r)|, or 10.0 where P or Q is not finite or |Q| is below 1e-300.
double k_factor(double c_s, std::span<const double> p, std::span<const double> q, double r) {
  const double pv = build::horner(p, r);
  const double qv = build::horner(q, r);
  if (!std::isfinite(pv) || !std::isfinite(qv) || std::fabs(qv) < 1e-300) return 10.0;
  return c_s * std::fabs(pv) / std::fabs(qv);
}

// The list lengths of NUM, fixed at compile time.
template <std::size_t N>
constexpr std::array<std::size_t, N> lengths(const std::array<std::span<const double>, N>& num) {
  std::array<std::size_t, N> n{};
  for (std::size_t i = 0; i < N; ++i) n[i] = num[i].size();
  return n;
}

// The two-step weights of radauIIA<S> from the generated tables and the constant C_S.
#define QB_TWO_STEP(S, C_S)                                                                        \
  double two_step_weights_radau_iia_##S(std::span<double> w_prev, std::span<double> w_cur,         \
                                        double r) {                                                \
    namespace n = co::two_step_##S;                                                                \
    static constexpr auto n_num = lengths(n::num);                                                 \
    tableau::two_step_rational_weights(S, n::den, n::den.size(), n::num, n_num, w_prev, w_cur, r); \
    return k_factor(C_S, n::p, n::q, r);                                                           \
  }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Implicit Euler and the trapezoidal rule.

Tableau tab_impleuler(bool richardson) {
  if (richardson) {
    Tableau tab = build::start(1, 1, 0, 1.0, richardson);
    const std::array<double, 1> one{1.0};
    tableau::set_butcher(tab, one, one, one, std::nullopt);
    return tab;
  }
  Tableau tab = build::start(2, 1, 2, 1.0, richardson);
  const std::array<double, 2> c{0.0, 1.0};
  const std::array<double, 4> a{0.0, 0.0, 0.0, 1.0};
  const std::array<double, 2> b{0.0, 1.0};
  const std::array<double, 2> bt{0.5, 0.5};
  tableau::set_butcher(tab, c, a, b, std::span<const double>(bt));
  tab.explicit_first_stage = true;
  tab.stiffly_accurate = true;
  return tab;
}

Tableau tab_trapezoid(bool richardson) {
  Tableau tab = build::start(2, 2, 1, 1.0, richardson);
  const std::array<double, 2> c{0.0, 1.0};
  const std::array<double, 4> a{0.0, 0.0, 0.5, 0.5};
  const std::array<double, 2> b{0.5, 0.5};
  const std::array<double, 2> bt{0.0, 1.0};
  tableau::set_butcher(tab, c, a, b, std::span<const double>(bt));
  tab.has_dense_output = true;
  tab.explicit_first_stage = true;
  tab.stiffly_accurate = true;
  tab.dense_output = dense_output_trapezoid;
  return tab;
}

void dense_output_trapezoid(std::span<double> w, double theta) {
  build::require_weights(w, 2, "dense_output_trapezoid");
  w[0] = 1.0 - 0.5 * theta;
  w[1] = 0.5 * theta;
}

// ---------------------------------------------------------------------------------------------
// Builders of the fully implicit methods.

Tableau tab_radau_ia_2(bool richardson) {
  return fully_implicit(co::radau_ia_2::lists,
                        {2, 3, 1, false, false, dense_output_radau_ia_2, Block::whole}, richardson);
}
Tableau tab_radau_ia_3(bool richardson) {
  return fully_implicit(co::radau_ia_3::lists,
                        {3, 5, 2, false, false, dense_output_radau_ia_3, Block::whole}, richardson);
}
Tableau tab_radau_ia_4(bool richardson) {
  return fully_implicit(co::radau_ia_4::lists,
                        {4, 7, 3, false, false, dense_output_radau_ia_4, Block::whole}, richardson);
}

Tableau tab_radau_iia_2(bool richardson) {
  return fully_implicit(
      co::radau_iia_2::lists,
      {2, 3, 1, false, true, dense_output_radau_iia_2, Block::whole, two_step_weights_radau_iia_2},
      richardson);
}
Tableau tab_radau_iia_3(bool richardson) {
  return fully_implicit(
      co::radau_iia_3::lists,
      {3, 5, 2, false, true, dense_output_radau_iia_3, Block::whole, two_step_weights_radau_iia_3},
      richardson);
}
Tableau tab_radau_iia_4(bool richardson) {
  return fully_implicit(
      co::radau_iia_4::lists,
      {4, 7, 3, false, true, dense_output_radau_iia_4, Block::whole, two_step_weights_radau_iia_4},
      richardson);
}
Tableau tab_radau_iia_5(bool richardson) {
  return fully_implicit(
      co::radau_iia_5::lists,
      {5, 9, 4, false, true, dense_output_radau_iia_5, Block::whole, two_step_weights_radau_iia_5},
      richardson);
}
Tableau tab_radau_iia_6(bool richardson) {
  return fully_implicit(
      co::radau_iia_6::lists,
      {6, 11, 5, false, true, dense_output_radau_iia_6, Block::whole, two_step_weights_radau_iia_6},
      richardson);
}
Tableau tab_radau_iia_7(bool richardson) {
  return fully_implicit(
      co::radau_iia_7::lists,
      {7, 13, 6, false, true, dense_output_radau_iia_7, Block::whole, two_step_weights_radau_iia_7},
      richardson);
}

Tableau tab_lobatto_iiia_3(bool richardson) {
  return fully_implicit(co::lobatto_iiia_3::lists,
                        {3, 4, 2, true, true, dense_output_lobatto_iiia_3, Block::trailing},
                        richardson);
}
Tableau tab_lobatto_iiia_4(bool richardson) {
  return fully_implicit(co::lobatto_iiia_4::lists,
                        {4, 6, 3, true, true, dense_output_lobatto_iiia_4, Block::trailing},
                        richardson);
}
Tableau tab_lobatto_iiib_3(bool richardson) {
  return fully_implicit(co::lobatto_iiib_3::lists,
                        {3, 4, 2, false, false, dense_output_lobatto_iiib_3, Block::leading},
                        richardson);
}
Tableau tab_lobatto_iiib_4(bool richardson) {
  return fully_implicit(co::lobatto_iiib_4::lists,
                        {4, 6, 3, false, false, dense_output_lobatto_iiib_4, Block::leading},
                        richardson);
}
Tableau tab_lobatto_iiic_3(bool richardson) {
  return fully_implicit(co::lobatto_iiic_3::lists,
                        {3, 4, 2, false, true, dense_output_lobatto_iiic_3, Block::whole},
                        richardson);
}
Tableau tab_lobatto_iiic_4(bool richardson) {
  return fully_implicit(co::lobatto_iiic_4::lists,
                        {4, 6, 3, false, true, dense_output_lobatto_iiic_4, Block::whole},
                        richardson);
}

Tableau tab_gauss2(bool richardson) {
  return fully_implicit(co::gauss2::lists,
                        {2, 4, 1, false, false, dense_output_gauss2, Block::whole}, richardson);
}
Tableau tab_gauss3(bool richardson) {
  return fully_implicit(co::gauss3::lists,
                        {3, 6, 2, false, false, dense_output_gauss3, Block::whole}, richardson);
}
Tableau tab_gauss4(bool richardson) {
  return fully_implicit(co::gauss4::lists,
                        {4, 8, 3, false, false, dense_output_gauss4, Block::whole}, richardson);
}
Tableau tab_gauss5(bool richardson) {
  return fully_implicit(co::gauss5::lists,
                        {5, 10, 4, false, false, dense_output_gauss5, Block::whole}, richardson);
}
Tableau tab_gauss6(bool richardson) {
  return fully_implicit(co::gauss6::lists,
                        {6, 12, 5, false, false, dense_output_gauss6, Block::whole}, richardson);
}

// ---------------------------------------------------------------------------------------------
// Dense output: theta w_j(theta) is the integral of the Lagrange basis polynomial of node c_j
// over [0, theta]. The Lobatto families of one stage count share their nodes, hence their
// weights.

#define QB_DENSE(fn, S, name)                            \
  void fn(std::span<double> w, double theta) {           \
    lagrange_weights<S>(w, theta, co::name::dense, #fn); \
  }
QB_DENSE(dense_output_radau_ia_2, 2, radau_ia_2)
QB_DENSE(dense_output_radau_ia_3, 3, radau_ia_3)
QB_DENSE(dense_output_radau_ia_4, 4, radau_ia_4)
QB_DENSE(dense_output_radau_iia_2, 2, radau_iia_2)
QB_DENSE(dense_output_radau_iia_3, 3, radau_iia_3)
QB_DENSE(dense_output_radau_iia_4, 4, radau_iia_4)
QB_DENSE(dense_output_radau_iia_5, 5, radau_iia_5)
QB_DENSE(dense_output_radau_iia_6, 6, radau_iia_6)
QB_DENSE(dense_output_radau_iia_7, 7, radau_iia_7)
QB_DENSE(dense_output_lobatto_iiia_3, 3, lobatto_iiia_3)
QB_DENSE(dense_output_lobatto_iiia_4, 4, lobatto_iiia_4)
QB_DENSE(dense_output_lobatto_iiib_3, 3, lobatto_iiib_3)
QB_DENSE(dense_output_lobatto_iiib_4, 4, lobatto_iiib_4)
QB_DENSE(dense_output_lobatto_iiic_3, 3, lobatto_iiic_3)
QB_DENSE(dense_output_lobatto_iiic_4, 4, lobatto_iiic_4)
QB_DENSE(dense_output_gauss2, 2, gauss2)
QB_DENSE(dense_output_gauss3, 3, gauss3)
QB_DENSE(dense_output_gauss4, 4, gauss4)
QB_DENSE(dense_output_gauss5, 5, gauss5)
QB_DENSE(dense_output_gauss6, 6, gauss6)
#undef QB_DENSE

// ---------------------------------------------------------------------------------------------
// Two-step weights of Radau IIA.

double two_step_weights_radau_iia_2(std::span<double> w_prev, std::span<double> w_cur, double r) {
  static constexpr std::array<double, 2> den{2.0, 1.0};
  static constexpr std::array<double, 3> prev{0.0, 0.0, 1.0};
  static constexpr std::array<double, 2> cur0{0.5, -2.25};
  static constexpr std::array<double, 2> cur1{1.5, 1.25};
  static constexpr std::array<std::span<const double>, 4> num{prev, prev, cur0, cur1};
  static constexpr std::array<std::size_t, 4> n_num{3, 3, 2, 2};
  tableau::two_step_rational_weights(2, den, den.size(), num, n_num, w_prev, w_cur, r);
  static constexpr std::array<double, 3> p{0.0, 1.0, 0.5};
  static constexpr std::array<double, 3> q{-0.5, -1.0, -0.75};
  return k_factor(0.2497385656930676, p, q, r);
}

QB_TWO_STEP(3, 0.1459879241643184)
QB_TWO_STEP(4, 0.09556926598258088)
QB_TWO_STEP(5, 0.10629612508238966)
QB_TWO_STEP(6, 0.08458216121132531)
QB_TWO_STEP(7, 0.08718958713771295)
#undef QB_TWO_STEP

}  // namespace quarbel_solvers::gbode::tableau_data
