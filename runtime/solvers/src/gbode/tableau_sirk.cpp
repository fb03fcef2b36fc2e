// The singly implicit methods of the catalogue: a full matrix A with the single eigenvalue
// 1/gamma, stiffly accurate, with a dense output and the transformation T^-1 A^-1 T =
// gamma I + L (L strictly lower triangular, non-zero in every row after the first).
//
// The coefficients come from sirk_coefficients.hpp, written by
// runtime/solvers/tools/sirk_tables.py (the rules are in its header).
#include <array>
#include <cstdint>

#include "quarbel_solvers/gbode/tableau_data.hpp"
#include "sirk_coefficients.hpp"
#include "tableau_build.hpp"

namespace quarbel_solvers::gbode::tableau_data {

using tableau::DenseFn;

namespace {

namespace si = sirk;

constexpr std::size_t max_stages = 8;
constexpr std::array<std::size_t, max_stages> zero_map{};
constexpr std::array<std::uint8_t, max_stages> rows_after_first{0, 1, 1, 1, 1, 1, 1, 1};

// The builder contract of a singly implicit method: start, set_butcher with b = A's last row,
// the flags and the dense output, then the transformation with one real eigenvalue for every
// block.
Tableau singly_implicit(const si::SirkLists& l, std::size_t s, std::int32_t order,
                        std::int32_t order_embedded, DenseFn dense, bool richardson) {
  Tableau tab = build::start(s, order, order_embedded, 1.0, richardson);
  tableau::set_butcher(tab, l.c, l.a, l.a.subspan((s - 1) * s, s), l.bt);
  tab.has_dense_output = true;
  tab.stiffly_accurate = true;
  tab.dense_output = dense;
  tableau::TTransformLists t;
  t.a_inv = l.a_inv;
  t.t = l.t;
  t.t_inv = l.t_inv;
  t.gamma = l.gamma;
  t.n_real = s;
  t.n_gamma = 1;
  t.real_block_map = std::span<const std::size_t>(zero_map).first(s);
  t.lower = l.lower;
  t.lower_rows = std::span<const std::uint8_t>(rows_after_first).first(s);
  tableau::set_t_transform_lower(tab, t);
  return tab;
}

}  // namespace

Tableau tab_sirk3_2_3l2sa(bool richardson) {
  return singly_implicit(si::sirk3l::lists, 3, 3, 2, dense_output_sirk3_2_3_l2_sa, richardson);
}
Tableau tab_sirk3_2_4l3sa(bool richardson) {
  return singly_implicit(si::sirk3::lists, 4, 3, 2, dense_output_sirk3_2_4_l3_sa, richardson);
}
Tableau tab_sirk4_3_laguerre(bool richardson) {
  return singly_implicit(si::sirk4lag::lists, 4, 4, 3, dense_output_sirk4_3_laguerre, richardson);
}

void dense_output_sirk3_2_3_l2_sa(std::span<double> w, double theta) {
  build::polynomial_weights<3, 3>(w, theta, si::sirk3l::dense, "dense_output_sirk3_2_3_l2_sa");
}
void dense_output_sirk3_2_4_l3_sa(std::span<double> w, double theta) {
  build::polynomial_weights<4, 3>(w, theta, si::sirk3::dense, "dense_output_sirk3_2_4_l3_sa");
}
void dense_output_sirk4_3_laguerre(std::span<double> w, double theta) {
  build::polynomial_weights<4, 4>(w, theta, si::sirk4lag::dense, "dense_output_sirk4_3_laguerre");
}

}  // namespace quarbel_solvers::gbode::tableau_data
