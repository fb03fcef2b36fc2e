// The configuration of the generic Runge-Kutta integrator, read from the "-gb…" simulation flags.
//
// The flag parser keeps every "-gb…" flag verbatim in `SimFlags::gb_options` as a (name, value)
// pair, name without the dash, value empty for a switch. `raw_value` finds the value of one flag
// (the last occurrence wins); `conf::lookup` turns a value text into one of the configuration
// enums by its name table; `GbConf::from_flags` reads the whole record once, at the start of the
// integrator's set-up, on the thread that will run the integrator.
//
// Failures are owned error texts for the caller to report; nothing is logged here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarbel/result.hpp"
#include "quarbel_solvers/gbode/tableau.hpp"
#include "quarbel_solvers/gbode/tableau_data.hpp"
#include "quarbel_solvers/simflag_values.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_solvers::gbode {

using tableau::ErrMethod;
using tableau_data::GbMethod;

// The solver of the implicit stage equations ("-gbnls"). `internal` is the integrator's own
// simplified Newton iteration; the other three go to the installed stage-equation hook, which
// tells them apart by this value (the codes of `nls_hook::Method`).
enum class NlsMethod : std::uint8_t {
  newton = 0,
  kinsol = 1,
  experimental_kinsol = 2,
  internal = 3,
};

// The step-size controller ("-gbctrl").
enum class CtrlMethod : std::uint8_t {
  i = 0,
  pi_33 = 1,
  pi_34 = 2,
  pi_42 = 3,
  pid_h312 = 4,
  pid_soederlind = 5,
  pid_stiff = 6,
  pc = 7,
  pc_hybrid = 8,
  pi_h211 = 9,
  pi_h0_211 = 10,
  pid_h0_312 = 11,
  pid_h0_321 = 12,
  ppid = 13,
  const_ = 14,  // "const"
};

// How results between step ends are produced ("-gbint").
enum class Interpolation : std::uint8_t {
  linear = 0,
  hermite = 1,
  hermite_a = 2,
  hermite_b = 3,
  hermite_errctrl = 4,
  dense_output = 5,
  dense_output_errctrl = 6,
};

struct GbFastConf;

// The configured integrator: the values as given (set-up derives the effective interpolation and
// the two-rate mode from them). A plain value, copied freely.
struct GbConf {
  GbMethod method = GbMethod::esdirk4;                          // -gbm
  NlsMethod nls_method = NlsMethod::internal;                   // -gbnls
  CtrlMethod ctrl = CtrlMethod::pid_h312;                       // -gbctrl
  Interpolation interpolation = Interpolation::dense_output_errctrl;  // -gbint
  ErrMethod err_method = ErrMethod::default_;                   // -gberr
  double ctrl_filter = 1.0;                                     // -gbctrl_filter, in [0, 1]
  double ratio = 0.0;                                           // -gbratio, in [0, 1]
  bool ctrl_fhr = false;                                        // -gbctrl_fhr given
  bool ctrl_evnt_reinit = false;                                // -gbctrl_evnt_reinit given

  // Reads the calling thread's flags in the order of the fields and stops at the first error,
  // which is one of:
  //   "unrecognized value `{value}` for -{flag} (accepted: {names})" (see `conf::lookup`),
  //   "-gbctrl_filter needs a number", "-gbratio needs a number" (the number grammar of
  //   `simflags::real`: no surrounding blanks),
  //   "Flag -gbctrl_filter has to be between 0.0 and 1.0, but {value} was given." and the same
  //   for -gbratio, with the value text as given (not-a-number is outside the range).
  // Absent flags keep the defaults above. A switch counts as given whatever its value, so
  // "-gbctrl_fhr=0" switches the damping on.
  static quarbel::Result<GbConf> from_flags();

  // The fast-state configuration of the two-rate mode, from "-gbfnls", "-gbfm", "-gbfctrl",
  // "-gbfint" and "-gbferr" (read in this order, stopping at the first unrecognized value, whose
  // text is returned). Absent flags take this configuration's values: the fast NLS the slow one;
  // the fast method the slow one, except that a fully implicit slow method becomes esdirk4 when
  // the fast NLS is not internal; the fast interpolation `slow_interpolation` (the slow
  // integrator's effective one); the estimator `default`. A given -gbfm logs "Chosen gbode
  // method: {}" on LOG_SOLVER. The fast controller `const` runs as `i` with a warning on
  // LOG_STDOUT, and the interpolations with error control run as `dense_output` with a line on
  // LOG_SOLVER.
  quarbel::Result<GbFastConf> fast_conf(Interpolation slow_interpolation,
                                        bool slow_fully_implicit) const;

  friend bool operator==(const GbConf&, const GbConf&) = default;
};

// The configuration of the fast-state integrator (see `GbConf::fast_conf`).
struct GbFastConf {
  GbMethod method = GbMethod::esdirk4;
  NlsMethod nls_method = NlsMethod::internal;
  CtrlMethod ctrl = CtrlMethod::pid_h312;
  Interpolation interpolation = Interpolation::dense_output;
  ErrMethod err_method = ErrMethod::default_;

  friend bool operator==(const GbFastConf&, const GbFastConf&) = default;
};

// The value of the last "-gb…" flag named `name` (without the dash; compared byte-wise) in the
// calling thread's flags, or nullopt when there is none. A flag given without a value has the
// empty value, which counts as present. The thread's flag store is borrowed only during the
// search.
std::optional<std::string> raw_value(std::string_view name);

// The name of a method, as "-gbm" and "-gbfm" spell it; empty for a code that names no method.
std::string_view name_of(GbMethod method);

namespace conf {

using simflags::Choice;

// The name tables of the configuration enums: `Names<E>::choices` lists every (name, value) in
// value order, which is also the order in which error texts list the accepted names.
template <class E>
struct Names;

template <>
struct Names<GbMethod> {
  static constexpr std::array<Choice<GbMethod>, tableau_data::gb_method_count> choices{{
      {"adams", GbMethod::adams},
      {"expl_euler", GbMethod::expl_euler},
      {"impl_euler", GbMethod::impl_euler},
      {"trapezoid", GbMethod::trapezoid},
      {"sdirk2", GbMethod::sdirk2},
      {"sdirk3", GbMethod::sdirk3},
      {"sdirk4", GbMethod::sdirk4},
      {"esdirk2", GbMethod::esdirk2},
      {"esdirk3", GbMethod::esdirk3},
      {"esdirk4", GbMethod::esdirk4},
      {"esdirk4s7", GbMethod::esdirk4s7},
      {"sirk3l", GbMethod::sirk3l},
      {"sirk3", GbMethod::sirk3},
      {"sirk3s5", GbMethod::sirk3s5},
      {"sirk4lag", GbMethod::sirk4lag},
      {"sirk4", GbMethod::sirk4},
      {"sirk5", GbMethod::sirk5},
      {"sirk4s6", GbMethod::sirk4s6},
      {"sirk5s6", GbMethod::sirk5s6},
      {"sirk5s7", GbMethod::sirk5s7},
      {"sirk6s7", GbMethod::sirk6s7},
      {"sirk6s8", GbMethod::sirk6s8},
      {"sirk5s7l5", GbMethod::sirk5s7l5},
      {"firk7", GbMethod::firk7},
      {"radauIA2", GbMethod::radauIA2},
      {"radauIA3", GbMethod::radauIA3},
      {"radauIA4", GbMethod::radauIA4},
      {"radauIIA2", GbMethod::radauIIA2},
      {"radauIIA3", GbMethod::radauIIA3},
      {"radauIIA4", GbMethod::radauIIA4},
      {"radauIIA5", GbMethod::radauIIA5},
      {"radauIIA6", GbMethod::radauIIA6},
      {"radauIIA7", GbMethod::radauIIA7},
      {"lobattoIIIA3", GbMethod::lobattoIIIA3},
      {"lobattoIIIA4", GbMethod::lobattoIIIA4},
      {"lobattoIIIB3", GbMethod::lobattoIIIB3},
      {"lobattoIIIB4", GbMethod::lobattoIIIB4},
      {"lobattoIIIC3", GbMethod::lobattoIIIC3},
      {"lobattoIIIC4", GbMethod::lobattoIIIC4},
      {"gauss2", GbMethod::gauss2},
      {"gauss3", GbMethod::gauss3},
      {"gauss4", GbMethod::gauss4},
      {"gauss5", GbMethod::gauss5},
      {"gauss6", GbMethod::gauss6},
      {"merson", GbMethod::merson},
      {"mersonSsc1", GbMethod::mersonSsc1},
      {"mersonSsc2", GbMethod::mersonSsc2},
      {"heun", GbMethod::heun},
      {"fehlberg12", GbMethod::fehlberg12},
      {"fehlberg45", GbMethod::fehlberg45},
      {"fehlberg78", GbMethod::fehlberg78},
      {"fehlbergSsc1", GbMethod::fehlbergSsc1},
      {"fehlbergSsc2", GbMethod::fehlbergSsc2},
      {"rk810", GbMethod::rk810},
      {"rk1012", GbMethod::rk1012},
      {"rk1214", GbMethod::rk1214},
      {"dopri45", GbMethod::dopri45},
      {"dopriSsc1", GbMethod::dopriSsc1},
      {"dopriSsc2", GbMethod::dopriSsc2},
      {"tsit5", GbMethod::tsit5},
      {"rungekutta", GbMethod::rungekutta},
      {"rungekuttaSsc", GbMethod::rungekuttaSsc},
  }};
};

template <>
struct Names<NlsMethod> {
  static constexpr std::array<Choice<NlsMethod>, 4> choices{{
      {"newton", NlsMethod::newton},
      {"kinsol", NlsMethod::kinsol},
      {"experimental-kinsol", NlsMethod::experimental_kinsol},
      {"internal", NlsMethod::internal},
  }};
};

template <>
struct Names<CtrlMethod> {
  static constexpr std::array<Choice<CtrlMethod>, 15> choices{{
      {"i", CtrlMethod::i},
      {"pi_33", CtrlMethod::pi_33},
      {"pi_34", CtrlMethod::pi_34},
      {"pi_42", CtrlMethod::pi_42},
      {"pid_h312", CtrlMethod::pid_h312},
      {"pid_soederlind", CtrlMethod::pid_soederlind},
      {"pid_stiff", CtrlMethod::pid_stiff},
      {"pc", CtrlMethod::pc},
      {"pc_hybrid", CtrlMethod::pc_hybrid},
      {"pi_h211", CtrlMethod::pi_h211},
      {"pi_h0_211", CtrlMethod::pi_h0_211},
      {"pid_h0_312", CtrlMethod::pid_h0_312},
      {"pid_h0_321", CtrlMethod::pid_h0_321},
      {"ppid", CtrlMethod::ppid},
      {"const", CtrlMethod::const_},
  }};
};

template <>
struct Names<Interpolation> {
  static constexpr std::array<Choice<Interpolation>, 7> choices{{
      {"linear", Interpolation::linear},
      {"hermite", Interpolation::hermite},
      {"hermite_a", Interpolation::hermite_a},
      {"hermite_b", Interpolation::hermite_b},
      {"hermite_errctrl", Interpolation::hermite_errctrl},
      {"dense_output", Interpolation::dense_output},
      {"dense_output_errctrl", Interpolation::dense_output_errctrl},
  }};
};

template <>
struct Names<ErrMethod> {
  static constexpr std::array<Choice<ErrMethod>, 6> choices{{
      {"default", ErrMethod::default_},
      {"richardson", ErrMethod::richardson},
      {"embedded", ErrMethod::embedded},
      {"two_step", ErrMethod::two_step},
      {"contractive_defect", ErrMethod::contractive_defect},
      {"contractive_filter", ErrMethod::contractive_filter},
  }};
};

// The value whose name equals `value` exactly (byte-wise over the whole text: no trimming, no
// prefix match, case-sensitive). Otherwise fails with
// "unrecognized value `{value}` for -{flag} (accepted: {every name in table order, joined by
// ", "})". `flag` (without the dash) is used only in that text.
template <class E>
quarbel::Result<E> lookup(std::string_view flag, std::string_view value) {
  for (const auto& choice : Names<E>::choices) {
    if (choice.text == value) return choice.code;
  }
  return quarbel::fail(simflags::bad(flag, value, simflags::accepted_list<Names<E>>()));
}

}  // namespace conf
}  // namespace quarbel_solvers::gbode
