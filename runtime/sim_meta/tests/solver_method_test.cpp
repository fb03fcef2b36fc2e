// The choice of the integration method and the set-up notices of a co-simulation FMU.
#include "quarbel_sim_meta/solver_method.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/scoped_flags.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace simflags = quarbel_solvers::simflags;
namespace qbxlog = quarbel_solvers::qbxlog;
using K = simflags::SolverKind;
using quarbel_testkit::ScopedFlags;

// The stream number is a bit index into the log mask. The shift starts from a 64-bit one, so a
// stream numbered above 31 still gets its own bit.
std::uint64_t with_solver_stream() {
  return quarbel_solvers::DEFAULT_LOG_MASK | (std::uint64_t{1} << quarbel_solvers::LOG_SOLVER);
}

// Overrides the process-wide CVODE_LINKED flag for one scope and puts the former value back at the
// end, so a case that runs without CVODE leaves the next case unaffected. It must live at least as
// long as the resolve calls it is meant to influence.
class CvodeLinked {
 public:
  explicit CvodeLinked(bool linked) : saved_(simflags::CVODE_LINKED.load()) {
    simflags::CVODE_LINKED.store(linked ? 1 : 0);
  }
  ~CvodeLinked() { simflags::CVODE_LINKED.store(saved_); }

 private:
  std::uint8_t saved_;
};

struct Captured {
  std::string log;
  // Runs f with the given log mask and returns the text logged meanwhile. Afterwards it sets the
  // default mask, not the one that was active before, so a caller that had changed the mask itself
  // would find its setting gone.
  template <class F>
  static Captured of(std::uint64_t mask, F&& f) {
    qbxlog::set_mask(mask);
    qbxlog::start_capture();
    f();
    Captured c{qbxlog::take_capture()};
    qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
    return c;
  }
};

// One row of the resolution table. The rows are filled by position, so a field inserted or moved
// here shifts the values in each row of resolve_cases.
struct ResolveCase {
  std::string name;
  std::string method;         // the caller's name
  // Unset lets the caller's name decide; another kind stands for a -s flag, which takes precedence
  // over the name.
  K::Code flag = K::unset;    // -s by kind
  bool dae = false;
  bool cvode_linked = true;
  // This field selects the branch of the test: with a text the method must resolve to it, and when
  // empty the call must fail and error_part is checked instead.
  std::string result;         // empty: refused
  std::string error_part;     // a part of the refusal text
  std::string notice;         // the LOG_SOLVER line, when one is expected
  friend void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }
};

const std::string AUTO_CVODE = "-s=auto chooses solver method cvode, the default ODE solver.";
const std::string AUTO_DASSL =
    "-s=auto chooses solver method dassl, the default ODE solver without SUNDIALS.";

std::vector<ResolveCase> resolve_cases() {
  // The complete refusal text. The test recognises rows carrying it by equality and then compares
  // the whole message, not just a part.
  const std::string unsupported(d::UNSUPPORTED_METHOD);
  // The rows pin the precedence: DAE mode first, then the flag, then the name. "dassl" with the
  // cvode flag in DAE mode gives ida; without DAE mode the same pair gives cvode. An automatic
  // choice, from the flag, the name "auto" or an empty name, gives cvode when it is linked and
  // dassl otherwise. DAE mode even overrides names that are refused on their own, such as gbode or
  // nonsense.
  std::vector<ResolveCase> cases = {
      {"AutoWithCvode", "auto", K::unset, false, true, "cvode", "", AUTO_CVODE},
      {"AutoWithoutCvode", "auto", K::unset, false, false, "dassl", "", AUTO_DASSL},
      {"EmptyIsAuto", "", K::unset, false, true, "cvode", "", AUTO_CVODE},
      {"EmptyIsAutoWithoutCvode", "", K::unset, false, false, "dassl", "", AUTO_DASSL},
      {"FlagAutoOverName", "euler", K::automatic, false, false, "dassl", "", AUTO_DASSL},
      {"Dassl", "dassl", K::unset, false, true, "dassl", "", ""},
      {"Dasslrt", "dasslrt", K::unset, false, true, "dasslrt", "", ""},
      {"Dassljac", "dassljac", K::unset, false, true, "dassljac", "", ""},
      {"Ida", "ida", K::unset, false, true, "ida", "", ""},
      {"Cvode", "cvode", K::unset, false, true, "cvode", "", ""},
      {"Euler", "euler", K::unset, false, true, "euler", "", ""},
      {"Optimization", "optimization", K::unset, false, true, "optimization", "", ""},
      {"FlagDasslOverName", "cvode", K::dassl, false, true, "dassl", "", ""},
      {"FlagIda", "dassl", K::ida, false, true, "ida", "", ""},
      {"FlagCvode", "dassl", K::cvode, false, true, "cvode", "", ""},
      {"FlagEuler", "dassl", K::euler, false, true, "euler", "", ""},
      {"FlagOptimization", "dassl", K::optimization, false, true, "optimization", "", ""},
      {"DaeModeOverName", "euler", K::unset, true, true, "ida", "", ""},
      {"DaeModeOverFlag", "dassl", K::cvode, true, true, "ida", "", ""},
      {"DaeModeOverGbode", "gbode", K::gbode, true, false, "ida", "", ""},
      {"DaeModeOverUnknown", "nonsense", K::unset, true, true, "ida", "", ""},
      {"Gbode", "gbode", K::unset, false, true, "", "`gbode` is disabled in this runtime", ""},
      {"FlagGbode", "dassl", K::gbode, false, true, "", "`gbode` is disabled in this runtime",
       ""},
      {"FlagShorthand", "dassl", K::gbode_shorthand, false, true, "",
       "`rungekutta` is a shorthand for `gbode`", ""},
      {"Unknown", "lsodar", K::unset, false, true, "", unsupported, ""},
      {"CaseMatters", "DASSL", K::unset, false, true, "", unsupported, ""},
      {"AutoSpelledOut", "automatic", K::unset, false, true, "", unsupported, ""},
  };
  // Each shorthand must be refused with a message that quotes the name given, so "heun" expects
  // "`heun` is a shorthand for `gbode`". The prefixed case name has to stay unique and use only
  // letters, digits and underscores, as GoogleTest requires.
  for (const char* shorthand : {"rungekutta", "heun", "impeuler", "trapezoid", "imprungekutta",
                                "irksco", "rungekuttassc"}) {
    std::string name = std::string("Shorthand_") + shorthand;
    cases.push_back({name, shorthand, K::unset, false, true, "",
                     std::string("`") + shorthand + "` is a shorthand for `gbode`", ""});
  }
  return cases;
}

class ResolveCases : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveCases, ResolvesOrRefuses) {
  const ResolveCase& c = GetParam();
  simflags::SimFlags flags;
  flags.s = c.flag;
  const ScopedFlags scoped{flags};
  const CvodeLinked linked{c.cvode_linked};
  // Filled inside the lambda, because the capture has to surround the call. Reading it therefore
  // takes two steps: got-> reaches the Result, and **got the method name inside it.
  std::optional<quarbel::Result<std::string>> got;
  const Captured shown = Captured::of(with_solver_stream(), [&] {
    got = d::resolve_solver_method(c.method, c.dae);
  });
  if (c.result.empty()) {
    ASSERT_FALSE(got->has_value()) << **got;
    EXPECT_NE(got->error().message.find(c.error_part), std::string::npos)
        << got->error().message;
    // The two kinds of refusal are told apart by the row's text. An unknown name gives exactly the
    // general message, while gbode and its shorthands also have to point to the C code target.
    if (c.error_part == d::UNSUPPORTED_METHOD) {
      EXPECT_EQ(got->error().message, d::UNSUPPORTED_METHOD);
    } else {
      // The refusal says where the method can be had.
      EXPECT_NE(got->error().message.find("C code target"), std::string::npos)
          << got->error().message;
    }
  } else {
    ASSERT_TRUE(got->has_value()) << got->error().message;
    EXPECT_EQ(**got, c.result);
  }
  // Without an expected notice the log may hold no "-s=auto" text at all, which also catches a
  // notice that names the wrong method.
  if (c.notice.empty()) {
    EXPECT_EQ(shown.log.find("-s=auto"), std::string::npos) << shown.log;
  } else {
    EXPECT_NE(shown.log.find(c.notice), std::string::npos) << shown.log;
  }
  // The notice is on LOG_SOLVER only.
  const Captured quiet = Captured::of(quarbel_solvers::DEFAULT_LOG_MASK,
                                      [&] { (void)d::resolve_solver_method(c.method, c.dae); });
  // The second call runs under the same flags and the same CVODE_LINKED value, so the mask is the
  // only difference between the two captures.
  EXPECT_EQ(quiet.log.find("-s=auto"), std::string::npos) << quiet.log;
}

INSTANTIATE_TEST_SUITE_P(Methods, ResolveCases, ::testing::ValuesIn(resolve_cases()),
                         [](const auto& info) { return info.param.name; });

// SOLVER_METHOD_NAMES is indexed by the numeric value of the tag, so reordering either the enum or
// the array alone would pair a solver with another one's name. The array has an entry for gbode
// even though resolving that name is refused.
TEST(SolverMethodNames, FollowTheVariantTags) {
  EXPECT_EQ(d::SOLVER_METHOD_NAMES[static_cast<int>(d::SolverTag::daskr)], "dassl");
  EXPECT_EQ(d::SOLVER_METHOD_NAMES[static_cast<int>(d::SolverTag::cvode)], "cvode");
  EXPECT_EQ(d::SOLVER_METHOD_NAMES[static_cast<int>(d::SolverTag::ida)], "ida");
  EXPECT_EQ(d::SOLVER_METHOD_NAMES[static_cast<int>(d::SolverTag::gbode)], "gbode");
  EXPECT_EQ(d::SOLVER_METHOD_NAMES[static_cast<int>(d::SolverTag::euler)], "euler");
}

// ---------------------------------------------------------------------------------------------
// Set-up notices

const std::string IDA_SYMBOLIC =
    "Symbolic Jacobians without coloring are currently not supported by IDA. Colored "
    "symbolical Jacobian will be used.";
const std::string IDA_NUMERICAL =
    "Numerical Jacobians without coloring are currently not supported by IDA. Colored "
    "numerical Jacobian will be used.";
// Expected when the Jacobian is left to IDA's internal differences and the linear solver is KLU,
// given explicitly or by default. With the dense solver there is nothing to replace and the notice
// must be absent.
const std::string IDA_INTERNAL =
    "Internal Numerical Jacobians without coloring are currently not supported by IDA with "
    "KLU. Colored numerical Jacobian will be used.";

// Says how much of a Jacobian description the model carries: none leaves jac_a empty, pattern
// gives column and colour lists, and symbolic adds the sym part to those lists.
enum class Jac { none, pattern, symbolic };

// Builds only what the notices depend on and writes the counts straight into the layout. The
// description lists one column whatever the number of states, so this model suits checks of the
// log text, not of a real pattern.
quarbel_sim_meta::SimMeta model(const std::string& method, Jac jac, std::uint32_t states,
                                std::uint32_t dae_residuals) {
  quarbel_sim_meta::SimMeta meta;
  meta.cs_solver = method;
  meta.layout.state_count = states;
  meta.layout.dae_residual_count = dae_residuals;
  // Shows up in the CVODE configuration row as "1.000000e-04"; the two have to change together.
  meta.tolerance = 1e-4;
  if (jac != Jac::none) {
    quarbel_sim_meta::JacAInfo info;
    info.size = states;
    info.colour_groups = {{0}};
    info.column_rows = {{0}};
    if (jac == Jac::symbolic) info.sym.emplace();
    meta.jac_a = std::move(info);
  }
  return meta;
}

struct SetupCase {
  std::string name;
  std::string method;
  Jac jac = Jac::none;
  std::uint32_t states = 1;
  std::uint32_t dae_residuals = 0;
  simflags::JacobianMethod::Code jacobian = simflags::JacobianMethod::unset;
  simflags::IdaLs::Code ida_ls = simflags::IdaLs::unset;
  // Both lists hold substrings of the log. Each present text must be found and each absent text
  // must not; an empty list checks nothing.
  std::vector<std::string> present;
  std::vector<std::string> absent;
  friend void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<SetupCase> setup_cases() {
  using JM = simflags::JacobianMethod;
  using LS = simflags::IdaLs;
  const std::vector<std::string> ida_all = {IDA_SYMBOLIC, IDA_NUMERICAL, IDA_INTERNAL};
  const std::string cvode = "CVODE linear multistep method";
  // A notice appears when the requested Jacobian has to be replaced by a coloured one.
  // IdaColoredSymbolical leaves the method unset with a symbolic description, which is coloured
  // already, so no notice is due. A model without states logs nothing for ida or cvode, but
  // DaeModeIsIda has 0 states and 2 residuals: the residuals turn "cvode" into ida and its notice
  // is due.
  return {
      {"IdaSymbolical", "ida", Jac::symbolic, 1, 0, JM::symbolical, LS::unset, {IDA_SYMBOLIC},
       {IDA_NUMERICAL, IDA_INTERNAL, cvode}},
      {"IdaNumerical", "ida", Jac::pattern, 1, 0, JM::numerical, LS::unset, {IDA_NUMERICAL},
       {IDA_SYMBOLIC, IDA_INTERNAL}},
      {"IdaInternalDefaultSolver", "ida", Jac::none, 1, 0, JM::unset, LS::unset, {IDA_INTERNAL},
       {IDA_SYMBOLIC, IDA_NUMERICAL}},
      {"IdaInternalKlu", "ida", Jac::pattern, 1, 0, JM::internalNumerical, LS::klu,
       {IDA_INTERNAL}, {}},
      {"IdaInternalDense", "ida", Jac::none, 1, 0, JM::unset, LS::dense, {}, ida_all},
      {"IdaInternalNoStates", "ida", Jac::none, 0, 0, JM::unset, LS::unset, {}, ida_all},
      {"IdaColoredSymbolical", "ida", Jac::symbolic, 1, 0, JM::unset, LS::unset, {}, ida_all},
      {"DaeModeIsIda", "cvode", Jac::none, 0, 2, JM::unset, LS::unset, {IDA_INTERNAL}, {cvode}},
      {"CvodeConfiguration", "cvode", Jac::symbolic, 1, 0, JM::symbolical, LS::unset,
       {"CVODE linear multistep method CV_BDF", "CVODE nonlinear solver iteration CV_ITER_NEWTON",
        "CVODE Using relative error tolerance 1.000000e-04",
        "CVODE Use sparse Jacobian method coloredSymbolical",
        "CVODE uses internal root finding method YES"},
       ida_all},
      {"CvodeNumericalIsColored", "cvode", Jac::pattern, 1, 0, JM::numerical, LS::unset,
       {"CVODE Use sparse Jacobian method coloredNumerical"}, {}},
      {"CvodeInternalIsDense", "cvode", Jac::none, 1, 0, JM::unset, LS::unset,
       {"CVODE Using dense internal linear solver SUNLinSol_Dense."}, {}},
      {"CvodeWithoutStates", "cvode", Jac::none, 0, 0, JM::unset, LS::unset, {}, {cvode}},
      {"Dassl", "dassl", Jac::symbolic, 1, 0, JM::symbolical, LS::unset, {},
       {cvode, IDA_SYMBOLIC}},
      {"RefusedGbode", "gbode", Jac::symbolic, 1, 0, JM::symbolical, LS::unset, {},
       {cvode, IDA_SYMBOLIC, "gbode"}},
      {"RefusedUnknown", "lsodar", Jac::none, 1, 0, JM::unset, LS::unset, {},
       {cvode, IDA_INTERNAL, "unsupported"}},
  };
}

class SetupCases : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SetupCases, LogsTheNoticesOfTheMethod) {
  const SetupCase& c = GetParam();
  simflags::SimFlags flags;
  flags.jacobian = c.jacobian;
  flags.idaLS = c.ida_ls;
  const ScopedFlags scoped{flags};
  // The tolerance is the same for each row; the flags set above and the model's counts make the
  // difference between rows that share a method.
  const quarbel_sim_meta::SimMeta meta = model(c.method, c.jac, c.states, c.dae_residuals);
  const Captured shown =
      Captured::of(with_solver_stream(), [&] { d::log_cs_solver_setup(meta); });
  for (const std::string& line : c.present) {
    EXPECT_NE(shown.log.find(line), std::string::npos) << "missing: " << line << "\n"
                                                       << shown.log;
  }
  for (const std::string& line : c.absent) {
    EXPECT_EQ(shown.log.find(line), std::string::npos) << "unexpected: " << line << "\n"
                                                       << shown.log;
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, SetupCases, ::testing::ValuesIn(setup_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(SetupNotices, RefusedMethodLogsNothingAtAll) {
  const ScopedFlags scoped{simflags::SimFlags{}};
  for (const char* method : {"gbode", "heun", "lsodar"}) {
    const quarbel_sim_meta::SimMeta meta = model(method, Jac::symbolic, 3, 0);
    // All mask bits are on, so the empty log proves that the set-up wrote to no stream, and not
    // merely that a stream was switched off. The comparison with "" also rules out a refusal
    // message.
    const Captured shown = Captured::of(~std::uint64_t{0}, [&] { d::log_cs_solver_setup(meta); });
    EXPECT_EQ(shown.log, "") << method;
  }
}

}  // namespace
