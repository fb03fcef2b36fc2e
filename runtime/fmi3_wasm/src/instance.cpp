/*
 * Turns the solver methods chosen in the simulation flags into the selector numbers of the C
 * runtime. Four separate switches fill one field each, so a choice in one flag never changes
 * another selector, and a method that no case lists leaves its field as SolverSelectors starts it.
 */
#include "quarbel_fmi3_wasm/instance.hpp"

namespace quarbel_fmi3_wasm {

namespace sf = quarbel_solvers::simflags;

// The C runtime numbers its methods apart from the flag codes; the runtime's own sparse LU,
// which the C side lacks, becomes KLU.
SolverSelectors solver_selectors(const sf::SimFlags& flags) {
  SolverSelectors out;
  // The numbers hold for one selector only: lapack gives 1 here but 3 in the nlsLS switch.
  switch (flags.ls) {
    case sf::LsMethod::default_: out.linear = 5; break;
    case sf::LsMethod::lapack: out.linear = 1; break;
    case sf::LsMethod::lis: out.linear = 2; break;
    case sf::LsMethod::totalpivot: out.linear = 4; break;
    case sf::LsMethod::klu: out.linear = 3; break;
    default: break;
  }
  switch (flags.lss) {
    case sf::Lss::default_: out.sparse_linear = 1; break;
    case sf::Lss::lis: out.sparse_linear = 2; break;
    case sf::Lss::klu:
    case sf::Lss::sparse_lu: out.sparse_linear = 3; break;
    default: break;
  }
  switch (flags.nls) {
    case sf::NlsMethod::hybrid: out.nonlinear = 1; break;
    case sf::NlsMethod::kinsol: out.nonlinear = 2; break;
    case sf::NlsMethod::experimental_kinsol: out.nonlinear = 3; break;
    case sf::NlsMethod::newton: out.nonlinear = 4; break;
    case sf::NlsMethod::mixed: out.nonlinear = 5; break;
    case sf::NlsMethod::homotopy: out.nonlinear = 6; break;
    default: break;
  }
  switch (flags.nlsLS) {
    case sf::NlsLsMethod::default_: out.nonlinear_linear = 1; break;
    case sf::NlsLsMethod::totalpivot: out.nonlinear_linear = 2; break;
    case sf::NlsLsMethod::lapack: out.nonlinear_linear = 3; break;
    // Two flag values share number 4, so the result no longer tells which of them was set.
    case sf::NlsLsMethod::klu:
    case sf::NlsLsMethod::sparse_lu: out.nonlinear_linear = 4; break;
    default: break;
  }
  return out;
}

}  // namespace quarbel_fmi3_wasm
