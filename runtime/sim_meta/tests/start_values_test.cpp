// Overrides, the start values of discrete and string variables, bound attributes and imported
// start values over the fake engine.
#include "quarbel_sim_meta/start_values.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/fake_engine.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::SimMeta;
using quarbel_sim_meta::WTy;
using quarbel_testkit::fake_engine::FakeEngine;

// The one is widened to 64 bits before the shift, so stream numbers of 31 and above still give a
// valid mask bit. Masks for several streams are built by or-ing the results.
std::uint64_t bit(int stream) { return std::uint64_t{1} << stream; }
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Counts are kept tiny but uneven on purpose of addressing: two real parameters and two integer
// variables let the tests reach a second slot at +8 or +4 bytes. One state and one other real give
// three real slots, for x, der(x) and y.
Layout small_layout() {
  LayoutCounts c;
  c.states = 1;
  c.other_reals = 1;
  c.real_params = 2;
  c.int_vars = 2;
  c.int_params = 1;
  c.bool_vars = 1;
  c.bool_params = 1;
  c.string_vars = 1;
  c.string_params = 1;
  // Must cover the four attr_log entries of meta_with_attributes, which use one 8-byte value
  // apiece.
  c.attr_values = 4;
  return Layout::build(c, {});
}

// Records the imported starts and answers logs_bound_updates as told.
class Engine : public FakeEngine {
 public:
  explicit Engine(const Layout& layout) : FakeEngine(layout) {
    // Byte offsets serve directly as indices, so the vector needs as many entries as the data has
    // bytes, though few are used.
    strings.resize(size());  // string slots addressed by their offsets
    for (const char* name : {"functionUpdateBoundParameters",
                             "functionUpdateBoundVariableAttributes"}) {
      // Both model functions succeed by default; a test that needs a failure defines the same name
      // again, as BoundValuesModelErrorIsReturned does.
      define(name, [](FakeEngine&) { return true; });
    }
  }
  bool logs_bound_updates() override { return engine_logs; }
  // Only records the call, in call order, so a test can compare the whole sequence with one
  // vector.
  void set_imported_start(std::uint8_t kind, std::uint32_t index, double value) override {
    imported.emplace_back(kind, index, value);
  }
  bool engine_logs = false;
  std::vector<std::tuple<std::uint8_t, std::uint32_t, double>> imported;
};

// The override lists, the imports, the flags and the log mask live outside the fixture and would
// leak from one test into the next. They are therefore cleared before a test and, except for the
// mask, again after it. Log capture runs from SetUp to TearDown, so messages can be read at any
// point in between.
class StartValues : public testing::Test {
 protected:
  void SetUp() override {
    d::set_param_overrides({}, {}, {});
    d::stores().imports.reset();
    simflags::set_flags({});
    qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT) | bit(quarbel_solvers::LOG_INIT));
    qbxlog::start_capture();
  }
  void TearDown() override {
    (void)qbxlog::take_capture();
    d::set_param_overrides({}, {}, {});
    d::stores().imports.reset();
    simflags::set_flags({});
  }
  // Taking the capture also ends it, so it is restarted at once. Later calls return only the
  // messages logged since this one, and TearDown still finds a capture to take.
  std::string log() {
    std::string out = qbxlog::take_capture();
    qbxlog::start_capture();
    return out;
  }
  static bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
  }

  // Must stay declared before engine: members are initialised in declaration order, and engine is
  // built from layout.
  Layout layout = small_layout();
  Engine engine{layout};
};

// ---------------------------------------------------------------------------------------------
// Overrides

TEST_F(StartValues, OverrideValuesByKind) {
  struct Row {
    WTy type;
    double value;
    std::int32_t as_int;  // written for the integer kinds
  };
  const std::uint32_t at = layout.int_param_off;
  // Integers are cut toward zero (-3.7 gives -3), NaN becomes 0, and values beyond 32 bits stop at
  // the nearest limit. -2147483648.9 lies below the minimum only by its fraction, so it ends at
  // the minimum. Boolean 0.5 gives 0, so a plain nonzero test would not do here. The minimum is
  // spelled -2147483647 - 1 because 2147483648 does not fit an int literal.
  for (const Row& r : {Row{WTy::Integer, 3.7, 3}, Row{WTy::Integer, -3.7, -3},
                       Row{WTy::Integer, nan, 0}, Row{WTy::Integer, 1e12, 2147483647},
                       Row{WTy::Integer, -1e12, -2147483647 - 1},
                       Row{WTy::Integer, -2147483648.9, -2147483647 - 1},
                       Row{WTy::Boolean, 1.0, 1}, Row{WTy::Boolean, 0.5, 0}}) {
    ASSERT_TRUE(d::apply_overrides(engine, 0, std::vector<d::Override>{{at, r.type, r.value}}));
    EXPECT_EQ(engine.get_i32(at), r.as_int) << r.value;
  }
  ASSERT_TRUE(d::apply_overrides(
      engine, 0, std::vector<d::Override>{{layout.real_param_off, WTy::Real, 3.7}}));
  EXPECT_EQ(engine.get_f64(layout.real_param_off), 3.7);
}

TEST_F(StartValues, AFailingOverrideWriteEndsTheList) {
  // The middle offset lies far beyond the data, between two valid entries. The first write stays
  // in place after the failure, with no rollback, and the third is not reached.
  const std::vector<d::Override> list = {{layout.real_param_off, WTy::Real, 1.0},
                                         {0xFFFFFFF0u, WTy::Real, 2.0},
                                         {layout.real_param_off + 8, WTy::Real, 3.0}};
  const auto status = d::apply_overrides(engine, 0, list);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "SimData write out of range");
  EXPECT_EQ(engine.get_f64(layout.real_param_off), 1.0);
  EXPECT_EQ(engine.get_f64(layout.real_param_off + 8), 0.0);
}

TEST_F(StartValues, StoresAreReplacedWholeAndCopied) {
  // The second call has to drop what the first stored: offset 8 gives way to 32, and the empty
  // list clears the start at 16 instead of leaving it.
  d::set_param_overrides({{8, WTy::Real, 1.0}}, {{16, WTy::Integer, 2.0}}, {{24, "s"}});
  d::set_param_overrides({{32, WTy::Real, 5.0}}, {}, {{40, "t"}});
  ASSERT_EQ(d::overrides_store::params().size(), 1u);
  EXPECT_EQ(d::overrides_store::params()[0].offset, 32u);
  EXPECT_TRUE(d::overrides_store::starts().empty());
  ASSERT_EQ(d::overrides_store::strings().size(), 1u);
  EXPECT_EQ(d::overrides_store::strings()[0].text, "t");
  EXPECT_FALSE(d::imports_store::get().has_value());
}

// ---------------------------------------------------------------------------------------------
// Discrete and string starts

SimMeta meta_of(const Layout& layout) {
  // Only discrete and string variables carry start values here; reals are listed by name alone,
  // since their starts come from the real start block of the engine data.
  SimMeta m;
  m.layout = layout;
  m.soti.reals = {"x", "der(x)", "y"};
  m.soti.ints = {{"i", 5}, {"j", 6}, {"beyond", 99}};  // one more than the layout holds
  m.soti.bools = {{"b", 1}};
  m.soti.strings = {{"s", "hello"}};
  m.params.reals = {{"p", 0.0, true}, {"q", 0.0, true}};
  m.params.ints = {{"k", 0, true}};
  m.params.bools = {{"c", 0, true}};
  return m;
}

TEST_F(StartValues, DiscreteStartsThenImportsThenOverrides) {
  const SimMeta meta = meta_of(layout);
  // Imported: j = 7.9 (running index 4), b = 0 (running index 6).
  d::stores().imports = d::StartImports{false, 0, 1, "f.mat", {{4, 7.9}, {6, 0.0}}, 0};
  // The lists are only stored here and take effect in set_all_vars_to_start. Two entries must have
  // no effect on the variables: 42.0 aims at the real start block, yet x is expected to be 10.0,
  // and the second text aims at a string parameter.
  d::set_param_overrides({}, {{layout.int_var_off, WTy::Integer, 3.7},
                              {layout.real_start_off, WTy::Real, 42.0}},
                         {{layout.string_var_off, "over"}, {layout.string_param_off, "param"}});
  for (std::uint32_t k = 0; k < 3; ++k) engine.put_f64(layout.real_start_off + 8 * k, 10.0 + k);
  // A third integer start would land here, at int_var_off + 8, so the -5 reveals a write of the 99
  // of "beyond".
  engine.put_i32(layout.int_param_off, -5);  // the word behind the integer variables
  ASSERT_TRUE(d::set_all_vars_to_start(engine, 0, layout, &meta, true));
  EXPECT_EQ(engine.get_i32(layout.int_var_off), 3);       // override after the start 5
  EXPECT_EQ(engine.get_i32(layout.int_var_off + 4), 7);   // imported after the start 6
  EXPECT_EQ(engine.get_i32(layout.int_param_off), -5);    // "beyond" written nowhere
  EXPECT_EQ(engine.get_i32(layout.bool_var_off), 0);      // imported false after the start 1
  EXPECT_EQ(engine.strings[layout.string_var_off], "over");
  EXPECT_EQ(engine.strings[layout.string_param_off], "");  // not a string variable
  for (std::uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(engine.get_f64(layout.real_off + 8 * k), 10.0 + k);  // the real start block
  }

  // The imports are still stored, but with false they are left out: j returns from 7 to its start
  // 6 and b from 0 to 1. This also shows that starts overwrite values left by an earlier run.
  ASSERT_TRUE(d::set_all_vars_to_start(engine, 0, layout, &meta, false));
  EXPECT_EQ(engine.get_i32(layout.int_var_off + 4), 6);
  EXPECT_EQ(engine.get_i32(layout.bool_var_off), 1);
}

TEST_F(StartValues, WithoutMetadataOnlyTheRealBlockIsCopied) {
  engine.put_f64(layout.real_start_off, 2.5);
  // The 9 must survive both the missing metadata and the stored override of 1.0, as neither
  // discrete starts nor overrides are applied when the metadata is null.
  engine.put_i32(layout.int_var_off, 9);
  d::set_param_overrides({}, {{layout.int_var_off, WTy::Integer, 1.0}}, {});
  ASSERT_TRUE(d::set_all_vars_to_start(engine, 0, layout, nullptr, true));
  EXPECT_EQ(engine.get_f64(layout.real_off), 2.5);
  EXPECT_EQ(engine.get_i32(layout.int_var_off), 9);
}

// ---------------------------------------------------------------------------------------------
// Bound attributes

SimMeta meta_with_attributes(const Layout& layout) {
  SimMeta m = meta_of(layout);
  // Entry n describes the value at attr_value_off + 8 * n, so the order here must match the slots
  // the tests fill. The number selects the attribute: 0 is min, 2 is nominal and 3 is start.
  m.attr_log = {{"x", 0}, {"x", 2}, {"y", 2}, {"y", 3}};
  return m;
}

TEST_F(StartValues, BoundValuesWhenTheEngineLogsThemItself) {
  // Both model functions must still run once, but nothing may be logged on top of the engine's own
  // output, even with the LOG_INIT streams switched on.
  engine.engine_logs = true;
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT) | bit(quarbel_solvers::LOG_INIT) |
                   bit(quarbel_solvers::LOG_INIT_V));
  const SimMeta meta = meta_with_attributes(layout);
  ASSERT_TRUE(d::update_bound_values(engine, 0, layout.attr_value_off, &meta));
  EXPECT_EQ(engine.calls("functionUpdateBoundParameters"), 1);
  EXPECT_EQ(engine.calls("functionUpdateBoundVariableAttributes"), 1);
  EXPECT_EQ(log(), "");
}

TEST_F(StartValues, BoundValuesNominalWarningAndBlocks) {
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT) | bit(quarbel_solvers::LOG_INIT) |
                   bit(quarbel_solvers::LOG_INIT_V));
  const SimMeta meta = meta_with_attributes(layout);
  const std::uint32_t a = layout.attr_value_off;
  engine.put_f64(a, -1.5);
  engine.put_f64(a + 8, 0.0);   // nominal of x: zero
  engine.put_f64(a + 16, -4.0); // nominal of y: shown as 4
  engine.put_f64(a + 24, 2.25);
  ASSERT_TRUE(d::update_bound_values(engine, 0, a, &meta));
  const std::string out = log();
  EXPECT_TRUE(has(out, "The nominal value of x is 0, but it must be nonzero and finite. The "
                       "solvers use 1.0 instead.")) << out;
  EXPECT_FALSE(has(out, "The nominal value of y"));
  // The heading for max-values is expected although no entry has that attribute. Nominals appear
  // as they are used: 0 is replaced by 1, and -4 loses its sign without a warning.
  const std::vector<std::string_view> order = {
      "updating min-values",     "x(min=-1.5)",    "updating max-values",
      "updating nominal-values", "x(nominal=1)",   "y(nominal=4)",
      "updating primary start-values", "updated start value: y(start=2.25)"};
  std::size_t at = 0;
  for (std::string_view part : order) {
    // Searching on from the end of the previous hit makes this a check of order, not just of
    // presence.
    const std::size_t found = out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << out;
    at = found + part.size();
  }
}

TEST_F(StartValues, BoundValuesWithoutLogInitOnlyWarn) {
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT));
  const SimMeta meta = meta_with_attributes(layout);
  // Only y gets a bad nominal; x is set to 1.0 so that it gives no cause for a warning. The
  // warning has to appear without LOG_INIT, while the "updating" blocks depend on that stream.
  engine.put_f64(layout.attr_value_off + 16, nan);
  engine.put_f64(layout.attr_value_off + 8, 1.0);
  ASSERT_TRUE(d::update_bound_values(engine, 0, layout.attr_value_off, &meta));
  const std::string out = log();
  EXPECT_TRUE(has(out, "The nominal value of y is NaN")) << out;
  EXPECT_FALSE(has(out, "updating"));
}

TEST_F(StartValues, BoundValuesModelErrorIsReturned) {
  // Replaces the succeeding version from the Engine constructor. The failure must end the update
  // before the second model function is called, and null metadata is enough to get that far.
  engine.define("functionUpdateBoundParameters", [](FakeEngine&) { return false; });
  const auto status = d::update_bound_values(engine, 0, layout.attr_value_off, nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, d::ASSERTION_FAILED);
  EXPECT_EQ(engine.calls("functionUpdateBoundVariableAttributes"), 0);
}

// ---------------------------------------------------------------------------------------------
// Imports

// Roster of meta_of: reals x, der(x), y (0-2); ints i, j, beyond (3-5); bool b (6); real
// parameters p, q (7, 8); integer parameter k (9); boolean parameter c (10).
TEST_F(StartValues, ImportWritesReportsAndSkips) {
  SimMeta meta = meta_of(layout);
  meta.soti.reals = {"x", "$dummy", "y"};
  meta.soti.real_flags = {false, false, true};  // y: start suppressed
  // Keys are the running indices of the roster above. Index 3 (i) has a value but is overridden by
  // flag, and index 2 (y) is suppressed. Indices 4, 8, 9 and 10 are left out to provoke the
  // "unable to import" messages for j, q, k and c.
  d::stores().imports =
      d::StartImports{false, 0, 1, "f.mat", {{0, 1.5}, {2, 9.0}, {3, 4.6}, {6, 2.0}, {7, 0.25}},
                      0.5};
  simflags::SimFlags flags;
  flags.override_pairs = {{"i", "1"}};
  simflags::set_flags(flags);
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT) | bit(quarbel_solvers::LOG_INIT));
  qbxlog::start_capture();
  ASSERT_TRUE(d::import_start_values(engine, 0, meta));
  const std::string out = log();
  // One message of three lines.
  EXPECT_TRUE(has(out, "| info    | import start values\n")) << out;
  EXPECT_TRUE(has(out, "| file: f.mat\n")) << out;
  EXPECT_TRUE(has(out, "| time: 0.5\n")) << out;
  for (std::string_view part :
       {"import real variables", "| x(start=1.5)", "import integer variables",
        "| skip import of integer variable i: overridden on command line",
        "unable to import integer variable j from given file", "| b(start=true)",
        "| p(start=0.25)", "unable to import real parameter q from given file",
        "unable to import integer parameter k from given file",
        "unable to import boolean parameter c from given file"}) {
    EXPECT_TRUE(has(out, part)) << part << "\n" << out;
  }
  EXPECT_FALSE(has(out, "$dummy"));
  EXPECT_FALSE(has(out, "y(start"));
  // The spaces catch a skip or failure message naming y, such as "variable y from", which the
  // check for "y(start" would miss. A suppressed variable is passed over silently.
  EXPECT_FALSE(has(out, " y "));
  EXPECT_EQ(engine.get_f64(layout.real_start_off), 1.5);
  EXPECT_EQ(engine.get_f64(layout.real_start_off + 16), 0.0);  // suppressed
  EXPECT_EQ(engine.get_i32(layout.int_var_off), 0);            // overridden
  EXPECT_EQ(engine.get_i32(layout.bool_var_off), 1);
  EXPECT_EQ(engine.get_f64(layout.real_param_off), 0.25);
  using T = std::tuple<std::uint8_t, std::uint32_t, double>;
  // Entries hold kind, index within that kind, and value: b is (2, 0), not its running index 6.
  // The engine is told the raw 2.0, whereas the data slot holds 1. The skipped i and the
  // suppressed y are not reported.
  EXPECT_EQ(engine.imported, (std::vector<T>{{0, 0, 1.5}, {2, 0, 2.0}, {3, 0, 0.25}}));
  // With -iim none the suppressed variable is imported too.
  flags.iim = simflags::InitMethod::none;
  simflags::set_flags(flags);
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT) | bit(quarbel_solvers::LOG_INIT));
  ASSERT_TRUE(d::import_start_values(engine, 0, meta));
  EXPECT_EQ(engine.get_f64(layout.real_start_off + 16), 9.0);
  EXPECT_TRUE(has(log(), "| y(start=9)"));
  // All five stored values count, including that of i, although its import is skipped because of
  // the override.
  EXPECT_EQ(d::imported_slots(meta).size(), 5u);
}

TEST_F(StartValues, ImportOutsideTheRangeTakesOnlyParameters) {
  const SimMeta meta = meta_of(layout);
  // The flag marks time 3 as outside [1, 2]. The value for x is present and must still be ignored,
  // while k takes 3.9 cut to 3 and c takes 0.0 as false.
  d::stores().imports =
      d::StartImports{true, 1, 2, "f.mat", {{0, 1.5}, {9, 3.9}, {10, 0.0}}, 3};
  ASSERT_TRUE(d::import_start_values(engine, 0, meta));
  const std::string out = log();
  EXPECT_TRUE(has(out, "Initialization time 3 is outside of the time range [1, 2] of input-file "
                       "<f.mat>. Only parameters are imported.")) << out;
  EXPECT_TRUE(has(out, "import real variables"));
  EXPECT_FALSE(has(out, "x(start"));
  // Variables are not even reported as missing in this case, although the heading for reals is
  // still printed.
  EXPECT_FALSE(has(out, "integer variable j"));
  EXPECT_TRUE(has(out, "| k(start=3)"));
  EXPECT_TRUE(has(out, "| c(start=false)"));
  EXPECT_EQ(engine.get_f64(layout.real_start_off), 0.0);
  EXPECT_EQ(engine.get_i32(layout.int_param_off), 3);
}

TEST_F(StartValues, ImportedSlotsAndDiscreteStarts) {
  const SimMeta meta = meta_of(layout);
  EXPECT_TRUE(d::imported_slots(meta).empty());
  d::stores().imports =
      d::StartImports{false, 0, 1, "f", {{1, 2.0}, {3, 1e12}, {6, -0.5}, {9, nan}}, 0};
  const auto slots = d::imported_slots(meta);
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_EQ(slots[0].kind, 0);
  // An imported real is directed to the start block, not to the variable itself; der(x) is the
  // second real, hence +8.
  EXPECT_EQ(slots[0].offset, layout.real_start_off + 8);
  EXPECT_EQ(slots[3].kind, 4);
  using P = std::pair<std::uint32_t, std::int32_t>;
  // Only discrete variables are returned: the real der(x) and the integer parameter k drop out.
  // 1e12 stops at the 32-bit maximum, and -0.5 counts as true because an imported boolean is
  // tested for nonzero, unlike an override, where 0.5 gives 0.
  EXPECT_EQ(d::imported_discrete_starts(meta),
            (std::vector<P>{{layout.int_var_off, 2147483647}, {layout.bool_var_off, 1}}));
}

}  // namespace
