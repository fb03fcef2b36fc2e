// The FMI 2 component over the instance core of kit models: the value-reference translation,
// the typed getters and setters, model exchange and co-simulation steps with what they record,
// the status queries, the input and output derivatives, the assertion report and the C entries
// that answer without an instance.
#include "quarbel_simulation_runtime/fmi2_capi.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fmi_core_fixture.hpp"
#include "kit_variant.hpp"
#include "quarbel_simulation_runtime/fmi2_entries.h"
#include "quarbel_simulation_runtime/fmi3_capi.hpp"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_solvers/qbxlog.hpp"

namespace {

using namespace fmi_core_fixture;
namespace capi = quarbel_simulation_runtime::fmi2_capi;
namespace native = quarbel_simulation_runtime::fmi_native;
namespace sm = quarbel_fmi_state_machine::fmi2;
using V = std::vector<fmi2ValueReference>;

// ---- The declarations of the FMI 2.0 ABI.

static_assert(sizeof(fmi2ValueReference) == 4 && sizeof(fmi2Boolean) == 4 &&
              sizeof(fmi2Integer) == 4 && sizeof(fmi2Real) == 8);
// Four 4-byte fmi2Boolean flags come before this one, so it sits at 4 * 4 = 16. A reordered or
// widened field would shift it and break hosts that read the struct by layout.
static_assert(offsetof(fmi2EventInfo, nextEventTimeDefined) == 16);
// The fifth flag ends at byte 20; the double needs 8-byte alignment, so 4 bytes of padding put it
// at 24 and the struct ends at 32.
static_assert(offsetof(fmi2EventInfo, nextEventTime) == 24 && sizeof(fmi2EventInfo) == 32);
// Four function pointers precede the environment pointer, so 32 holds only where pointers take 8
// bytes. A 32-bit build stops here.
static_assert(offsetof(fmi2CallbackFunctions, componentEnvironment) == 32 &&
              sizeof(fmi2CallbackFunctions) == 40);
// Enumerators cross the C interface as plain integers, so their numbers matter as much as their
// names.
static_assert(fmi2Pending == 5 && fmi2Terminated == 3 && fmi2CoSimulation == 1);

// ---- The host's FMI 2 logger: every message joins the core's in host_messages().

void host_logger(void*, const char*, int status, const char* category, const char* format, ...) {
  // Longer messages are cut to 1023 characters: vsnprintf never writes past the buffer and always
  // terminates the text.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The FMI 2 statuses run from 0 to 5, so narrowing to one byte loses nothing.
  host_messages().push_back({static_cast<std::uint8_t>(status), category, text});
}

// The host's logger current on the thread while it lives, as inside an entry.
struct HostLogger {
  // Declared before `before`, because members are initialized in declaration order and the next
  // line registers the address of this one. For the same reason an object of this type must stay
  // where it was built.
  native::Logger logger = native::Logger::fmi2("fmu", &host_logger, nullptr);
  // Registering returns the logger that was current until now; it is kept so that the destructor
  // can put it back.
  const native::Logger* before = native::set_current(&logger);
  ~HostLogger() { native::set_current(before); }
};

// A component over the kit instance of `fmu` (the native handle stays empty).
struct Fmi2 {
  // Members are destroyed in reverse order: first the logger guard, then the component with its
  // handed-out strings, and the instance last.
  Fmu fmu;
  capi::Component c;
  HostLogger host;

  ::testing::AssertionResult create(const qbx_kit_model& model, bool model_exchange,
                                    w3::FmuExtras extras = {}) {
    // Everything below reads the instance or its core, so a failed creation returns before
    // touching them.
    if (!fmu.create(model, std::move(extras))) return ::testing::AssertionFailure() << "create";
    // The offsets come from the scalar counts of the model, which can be read only once the
    // instance exists.
    c.vr_offsets = capi::vr_offsets(*fmu.instance->data()->model);
    // This flag decides which states the machine takes, for example Event Mode or step complete
    // after the initialization.
    c.machine.model_exchange = model_exchange ? 1 : 0;
    // The solver name goes straight into the core's setup state and must be there before the
    // initialization. Tests that create the Fmu themselves and then step it repeat this line.
    if (!model_exchange) fmu.core->state_for_setup().meta.cs_solver = "cvode";
    return ::testing::AssertionSuccess();
  }

  // One operation inside the instance's thread state.
  template <class F>
  std::int32_t operator()(F&& body) {
    // The fixture supplies the core and this adds the component, so an operation with the
    // signature (Component&, Core&) can be passed by name, as in f(capi::terminate), while others
    // are wrapped in a lambda that captures their arguments.
    return fmu([&](fmi::Core& core) { return body(c, core); });
  }

  // Initialization with the experiment recorded before it.
  void initialize(std::optional<double> stop = std::nullopt) {
    // This works on the component's records alone, so it needs no core and runs outside the thread
    // state. Without a stop time the defined flag is fmi2False and the 0.0 beside it is a
    // placeholder.
    capi::setup_experiment(c, fmi2True, 1e-8, 0.0, stop ? fmi2True : fmi2False, stop.value_or(0.0));
    // A failing ASSERT leaves only this helper, not the test, which is why callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ((*this)(capi::enter_initialization_mode), fmi2OK);
    ASSERT_EQ((*this)(capi::exit_initialization_mode), fmi2OK);
  }

  // Reads one real by its FMI 2 reference. The result starts as NaN, which equals no number, so a
  // read that writes nothing also fails the caller's comparison.
  double real(fmi2ValueReference vr) {
    double v = NAN;
    EXPECT_EQ((*this)([&](auto& c, auto& core) { return capi::get_real(c, core, &vr, 1, &v); }),
              fmi2OK);
    return v;
  }
  // SetRealInputDerivatives of one first derivative.
  std::int32_t first_derivative(fmi2ValueReference vr, double value) {
    // The order of the derivative: the interface takes one order per reference, and 1 is the one
    // the core stores.
    const fmi2Integer one = 1;
    return (*this)([&](auto& c, auto& core) {
      return capi::set_real_input_derivatives(c, core, &vr, 1, &one, &value);
    });
  }
  // Takes the reference as FMI 2 numbers it, counted from the first integer. A number from the
  // core must have vr_offsets[1] subtracted first.
  fmi2Integer integer(fmi2ValueReference vr) {
    fmi2Integer v = -1;
    EXPECT_EQ((*this)([&](auto& c, auto& core) { return capi::get_integer(c, core, &vr, 1, &v); }),
              fmi2OK);
    return v;
  }
};

// ---- Value references.

// Each type's FMI 2 references, shifted by the type's offset, land on the core's variables of
// that type, for every kit model.
class VrOffsets : public ::testing::TestWithParam<const qbx_kit_model*> {};

// Checks the offsets twice: first against the scalar counts of the model, then by walking the
// core's reference table and testing that every entry below the strings has the kind and address
// range its position promises.
TEST_P(VrOffsets, EachTypeLandsOnItsOwnBlock) {
  Fmi2 f;
  ASSERT_TRUE(f.create(*GetParam(), false));
  const MODEL_DATA& m = *f.fmu.instance->data()->model;
  const auto& o = f.c.vr_offsets;
  EXPECT_EQ(o[0], 0u);
  // Offsets are running totals: the integers start after all real variables, parameters and
  // aliases, and each later type starts where the one before it ends.
  EXPECT_EQ(o[1], m.realScalarCount + m.realParamScalarCount + m.realAliasScalarCount);
  EXPECT_EQ(o[2] - o[1],
            m.integerScalarCount + m.integerParamScalarCount + m.integerAliasScalarCount);
  EXPECT_EQ(o[3] - o[2],
            m.booleanScalarCount + m.booleanParamScalarCount + m.booleanAliasScalarCount);
  // Without array variables the scalars are the variables.
  const bool scalar = m.realScalarCount == m.numberOfRealVariables &&
                      m.integerScalarCount == m.numberOfIntegerAlgebraicVariables;
  // With array variables one variable spans several scalars, so the count of variables would fall
  // short of the offset. The comparison is made only where the two counts agree.
  if (scalar) {
    EXPECT_EQ(o[1], m.numberOfRealVariables + m.numberOfRealParameters + m.numberOfRealAliases);
  }
  const auto& entries = f.fmu.s().vrs.entries;
  const auto& l = f.fmu.layout();
  // o[3] is where the strings begin, so the walk covers reals, integers and booleans. The minimum
  // keeps the index inside a table that is shorter than the offsets suggest.
  for (std::uint32_t vr = 0; vr < std::min<std::size_t>(o[3], entries.size()); ++vr) {
    SCOPED_TRACE(vr);
    const w3::VrEntry& e = entries[vr];
    ASSERT_FALSE(e.empty());
    // Bit 0 of `real` marks a real entry. Other entries must have it clear and are told apart by
    // address: integers from int_var_off up to bool_var_off, booleans from there up to
    // string_var_off.
    if (vr < o[1]) {
      EXPECT_EQ(e.real & 1, 1);
    } else if (vr < o[2]) {
      EXPECT_EQ(e.real & 1, 0);
      EXPECT_GE(e.address, l.int_var_off);
      EXPECT_LT(e.address, l.bool_var_off);
    } else {
      EXPECT_EQ(e.real & 1, 0);
      EXPECT_GE(e.address, l.bool_var_off);
      EXPECT_LT(e.address, l.string_var_off);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KitModels, VrOffsets,
                         ::testing::ValuesIn(kit::all().begin(), kit::all().end()),
                         [](const ::testing::TestParamInfo<const qbx_kit_model*>& info) {
                           // GoogleTest accepts only letters, digits and underscores in the name
                           // of a parameterized case, so every other character of the model's name
                           // becomes an underscore.
                           std::string name = info.param->name;
                           for (char& ch : name) {
                             // The cast matters where char is signed: isalnum is undefined for
                             // negative values other than EOF.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

struct TranslateCase {
  const char* name;
  capi::BaseType type;
  fmi2ValueReference vr;
  std::uint32_t core;
};

// One reference of one type and the core number it must become; translation needs only the
// offsets, so no instance is created.
class Translate : public ::testing::TestWithParam<TranslateCase> {};

// 3 Real, 2 Integer and 1 Boolean references: the core numbers them 0-2, 3-4 and 5, then the
// strings.
TEST_P(Translate, AddsTheTypeOffset) {
  capi::Component c;
  // Running totals for 3 reals, 2 integers and 1 boolean: 0, 0 + 3, 3 + 2 and 5 + 1. Integer 1
  // thus becomes 3 + 1 = 4.
  c.vr_offsets = {0, 3, 5, 6};
  const TranslateCase& t = GetParam();
  EXPECT_EQ(capi::translate(c, t.type, &t.vr, 1), std::vector<std::uint32_t>{t.core});
}

// The addition is done in 32-bit unsigned arithmetic without a range check: integer reference
// 0xFFFFFFFE plus offset 3 is 0x100000001, which wraps to 1, a real's number. Callers cannot rely
// on translation to reject a reference that is too large.
INSTANTIATE_TEST_SUITE_P(
    Cases, Translate,
    ::testing::Values(TranslateCase{"Real0", capi::REAL, 0, 0},
                      TranslateCase{"Real2", capi::REAL, 2, 2},
                      TranslateCase{"Integer0", capi::INTEGER, 0, 3},
                      TranslateCase{"Integer1", capi::INTEGER, 1, 4},
                      TranslateCase{"Boolean0", capi::BOOLEAN, 0, 5},
                      TranslateCase{"String0", capi::STRING, 0, 6},
                      TranslateCase{"IntegerWraps", capi::INTEGER, 0xFFFFFFFEu, 1}),
    [](const ::testing::TestParamInfo<TranslateCase>& info) { return info.param.name; });

// ---- Getters and setters.

// The bouncing ball's integer and the decay's reals, read and written through FMI 2 references.
TEST(Fmi2Access, IntegerReferencesReachTheCoreIntegers) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("BouncingBall"), true));
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  const std::uint32_t unified = f.fmu.int_vr(0);
  // Guards the subtraction below: the references are unsigned, so a number under the offset would
  // wrap to a huge one.
  ASSERT_GE(unified, f.c.vr_offsets[1]);
  const fmi2ValueReference vr = unified - f.c.vr_offsets[1];
  fmi2Integer set = 7;
  ASSERT_EQ(f([&](auto& c, auto& core) { return capi::set_integer(c, core, &vr, 1, &set); }),
            fmi2OK);
  EXPECT_EQ(f.integer(vr), 7);
  // Asks the core with the untranslated number, past the FMI 2 layer.
  const std::int32_t direct = f.fmu([&](fmi::Core& core) {
    return core.get_int32(std::vector<std::uint32_t>{unified}).value.at(0);
  });
  EXPECT_EQ(direct, 7);
}

TEST(Fmi2Access, RealsRoundTrip) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("Decay"), true));
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  // The reals come first in the core's numbering with offset 0, so core numbers serve as FMI 2
  // references without a shift.
  const fmi2ValueReference x = f.fmu.real_vr(0), der = f.fmu.real_vr(1);
  const fmi2Real value = 0.8;
  ASSERT_EQ(f([&](auto& c, auto& core) { return capi::set_real(c, core, &x, 1, &value); }), fmi2OK);
  const V refs{x, der};
  double out[2] = {NAN, NAN};
  ASSERT_EQ(f([&](auto& c, auto& core) { return capi::get_real(c, core, refs.data(), 2, out); }),
            fmi2OK);
  EXPECT_EQ(out[0], 0.8);
  // The derivative is -k * x with k = 0.5, so it must follow the state just written: -0.5 * 0.8 =
  // -0.4. Exact comparison works because the test does the same double arithmetic as the model.
  EXPECT_EQ(out[1], -0.5 * 0.8);
}

// Booleans cross as fmi2Boolean: any non-zero value sets true, reads give 0 or 1 (before
// initialization, where a read does not evaluate the model).
TEST(Fmi2Access, BooleansAsIntegers) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("BouncingBall"), true));
  // Makes sure the model has a boolean at all; otherwise reference 0 would land on the first
  // string.
  ASSERT_LT(f.c.vr_offsets[2], f.c.vr_offsets[3]);
  const fmi2ValueReference vr = 0;
  // 5 and -1 are the values that matter: a setter that compared with fmi2True instead of testing
  // for non-zero would store false for both.
  for (const fmi2Boolean in : {5, 0, -1, 1}) {
    ASSERT_EQ(f([&](auto& c, auto& core) { return capi::set_boolean(c, core, &vr, 1, &in); }),
              fmi2OK);
    // 42 is no valid fmi2Boolean, so the comparison below also proves that the getter wrote its
    // result.
    fmi2Boolean out = 42;
    ASSERT_EQ(f([&](auto& c, auto& core) { return capi::get_boolean(c, core, &vr, 1, &out); }),
              fmi2OK);
    EXPECT_EQ(out, in != 0 ? fmi2True : fmi2False) << in;
    // The core's own boolean is checked too, since a getter that normalizes its output could hide
    // a wrongly stored value.
    const bool direct = f.fmu([&](fmi::Core& core) -> bool {
      return core.get_boolean(std::vector<std::uint32_t>{f.c.vr_offsets[2]}).value.at(0);
    });
    EXPECT_EQ(direct, in != 0) << in;
  }
}

// Null arrays where values are due are refused before the core is asked; empty requests need no
// arrays.
TEST(Fmi2Access, NullArrays) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("Decay"), true));
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  // Reference 0 exists for reals, so a refusal in the rows for reals comes from the null array,
  // not from the reference.
  const fmi2ValueReference vr = 0;
  double real = 0.0;
  fmi2Integer integer = 0;
  fmi2Boolean boolean = 0;
  fmi2String text = nullptr;
  struct Row {
    const char* name;
    // A std::function rather than a function pointer, because the lambdas capture the local
    // buffers.
    std::function<std::int32_t(capi::Component&, fmi::Core&)> call;
    std::int32_t expected;
  };
  const std::vector<Row> rows = {
      {"GetRealNullRefs", [&](auto& c, auto& k) { return capi::get_real(c, k, nullptr, 1, &real); },
       fmi2Error},
      {"GetRealNullValues", [&](auto& c, auto& k) { return capi::get_real(c, k, &vr, 1, nullptr); },
       fmi2Error},
      {"GetRealEmpty", [&](auto& c, auto& k) { return capi::get_real(c, k, nullptr, 0, nullptr); },
       fmi2OK},
      {"GetIntegerNullValues",
       [&](auto& c, auto& k) { return capi::get_integer(c, k, &vr, 1, nullptr); }, fmi2Error},
      {"GetBooleanNullRefs",
       [&](auto& c, auto& k) { return capi::get_boolean(c, k, nullptr, 1, &boolean); }, fmi2Error},
      {"GetStringNullValues",
       [&](auto& c, auto& k) { return capi::get_string(c, k, &vr, 1, nullptr); }, fmi2Error},
      {"SetRealNullValues", [&](auto& c, auto& k) { return capi::set_real(c, k, &vr, 1, nullptr); },
       fmi2Error},
      {"SetRealEmpty", [&](auto& c, auto& k) { return capi::set_real(c, k, nullptr, 0, nullptr); },
       fmi2OK},
      {"SetIntegerNullRefs",
       [&](auto& c, auto& k) { return capi::set_integer(c, k, nullptr, 1, &integer); }, fmi2Error},
      {"SetBooleanNullValues",
       [&](auto& c, auto& k) { return capi::set_boolean(c, k, &vr, 1, nullptr); }, fmi2Error},
      {"SetStringNullRefs",
       [&](auto& c, auto& k) { return capi::set_string(c, k, nullptr, 1, &text); }, fmi2Error},
      {"SetStringEmpty",
       [&](auto& c, auto& k) { return capi::set_string(c, k, nullptr, 0, nullptr); }, fmi2OK},
      {"StatesNullBuffer",
       [&](auto& c, auto& k) { return capi::get_continuous_states(c, k, nullptr, 1); }, fmi2Error},
      {"DerivativesNullBuffer",
       [&](auto& c, auto& k) { return capi::get_derivatives(c, k, nullptr, 1); }, fmi2Error},
      {"SetStatesNull",
       [&](auto& c, auto& k) { return capi::set_continuous_states(c, k, nullptr, 1); }, fmi2Error},
      {"DirectionalNullUnknowns",
       [&](auto& c, auto& k) {
         // The unknowns are missing while their count is 1; the knowns are rightly empty, so the
         // missing unknowns alone decide the result.
         return capi::get_directional_derivative(c, k, nullptr, 1, nullptr, 0, nullptr, &real);
       },
       fmi2Error},
      {"DirectionalNullSeed",
       [&](auto& c, auto& k) {
         // Here both reference arrays are present and only the seed for the one known is null.
         return capi::get_directional_derivative(c, k, &vr, 1, &vr, 1, nullptr, &real);
       },
       fmi2Error},
      {"NewDiscreteStatesNull",
       [&](auto& c, auto& k) { return capi::new_discrete_states(c, k, nullptr); }, fmi2Error},
      {"CompletedStepNullFlag",
       [&](auto& c, auto& k) { return capi::completed_integrator_step(c, k, &boolean, nullptr); },
       fmi2Error},
  };
  // The rows share one component and run in order, so the empty requests that succeed after
  // refused ones also show that a refused call does not block later calls.
  for (const Row& row : rows) {
    EXPECT_EQ(f(row.call), row.expected) << row.name;
  }
}

// A count that differs from the model's states is an error, the right one copies.
TEST(Fmi2Access, StateArraysCopyOut) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("BouncingBall"), true));
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  double x[3] = {NAN, NAN, NAN};
  EXPECT_EQ(f([&](auto& c, auto& k) { return capi::get_continuous_states(c, k, x, 3); }),
            fmi2Error);
  ASSERT_EQ(f([&](auto& c, auto& k) { return capi::get_continuous_states(c, k, x, 2); }), fmi2OK);
  // The state array follows the order of the first real references, so states 0 and 1 must equal
  // reals 0 and 1.
  EXPECT_EQ(x[0], f.real(f.fmu.real_vr(0)));
  EXPECT_EQ(x[1], f.real(f.fmu.real_vr(1)));
  double nominal[2] = {0.0, 0.0};
  ASSERT_EQ(f([&](auto& c, auto& k) {
              return capi::get_nominals_of_continuous_states(c, k, nominal, 2);
            }),
            fmi2OK);
  // The ball's states report the nominal value 1.
  EXPECT_EQ(nominal[0], 1.0);
  EXPECT_EQ(nominal[1], 1.0);
}

// ---- Strings handed out.

// The decay with two string variables, "label" and "note".
::testing::AssertionResult with_strings(Fmi2& f) {
  namespace w = quarbel_testkit::init_writer;
  // Starts from the model's usual initialization contents, so the decay keeps its own variables
  // and the strings are only added.
  auto contents = kit::init_contents(kit::find("Decay"));
  w::Variable label = w::variable("label", w::S_ALG);
  label.start = {{std::string("at start")}};
  w::Variable note = w::variable("note", w::S_ALG);
  note.start = {{std::string("second")}};
  contents.variables.push_back(label);
  contents.variables.push_back(note);
  // The counts must be derived again after the last variable is added. Stale counts would leave
  // the strings out of the model's sizes and so out of the offsets.
  w::set_counts_from_contents(contents);
  // Fmi2::create takes no contents, so the instance is made directly, and the offsets and the
  // solver name that it would have set follow by hand.
  if (!f.fmu.create(kit::find("Decay"), {}, contents)) return ::testing::AssertionFailure();
  f.c.vr_offsets = capi::vr_offsets(*f.fmu.instance->data()->model);
  f.fmu.core->state_for_setup().meta.cs_solver = "cvode";
  return ::testing::AssertionSuccess();
}

// The strings of a GetString stay readable, unchanged, until the next successful GetString:
// a later SetString or a refused GetString leaves them; the next one releases them and hands out
// the new texts.
TEST(Fmi2Strings, HandedOutUntilTheNextGetString) {
  Fmi2 f;
  ASSERT_TRUE(with_strings(f));
  // FMI 2 String 0 is the core's first string variable.
  EXPECT_EQ(f.c.vr_offsets[capi::STRING], f.fmu.vr_at(f.fmu.layout().string_var_off));
  const fmi2ValueReference both[2] = {0, 1};
  fmi2String first[2] = {nullptr, nullptr};
  ASSERT_EQ(f([&](auto& c, auto& core) { return capi::get_string(c, core, both, 2, first); }),
            fmi2OK);
  ASSERT_NE(first[0], nullptr);
  ASSERT_NE(first[1], nullptr);
  EXPECT_STREQ(first[0], "at start");
  EXPECT_STREQ(first[1], "second");
  // The component owns one character array for each string handed out; the host holds bare
  // pointers into them and must not free them.
  EXPECT_EQ(f.c.returned_strings.size(), 2u);

  // Writes label only, since the count is 1. The pointers from the first read refer to separate
  // copies, so they must still show the old text.
  const fmi2String changed[1] = {"changed"};
  ASSERT_EQ(f([&](auto& c, auto& core) { return capi::set_string(c, core, both, 1, changed); }),
            fmi2OK);
  EXPECT_STREQ(first[0], "at start");
  // No string has this reference. The failed read must neither touch the output nor release the
  // strings handed out before.
  const fmi2ValueReference missing = 7;
  fmi2String refused = nullptr;
  EXPECT_EQ(f([&](auto& c, auto& core) { return capi::get_string(c, core, &missing, 1, &refused); }),
            fmi2Error);
  EXPECT_EQ(refused, nullptr);
  EXPECT_STREQ(first[0], "at start");
  EXPECT_STREQ(first[1], "second");

  // A null entry sets the empty text.
  const fmi2ValueReference note = 1;
  const fmi2String none[1] = {nullptr};
  ASSERT_EQ(f([&](auto& c, auto& core) { return capi::set_string(c, core, &note, 1, none); }),
            fmi2OK);
  // By now label was set to a new text and note was cleared by a null entry, so this successful
  // read replaces both earlier copies.
  fmi2String next[2] = {nullptr, nullptr};
  ASSERT_EQ(f([&](auto& c, auto& core) { return capi::get_string(c, core, both, 2, next); }),
            fmi2OK);
  EXPECT_STREQ(next[0], "changed");
  EXPECT_STREQ(next[1], "");
  ASSERT_EQ(f.c.returned_strings.size(), 2u);
  // The pointers are exactly those of the arrays held by the component, so their life is tied to
  // returned_strings and not to the core's own storage.
  EXPECT_EQ(next[0], f.c.returned_strings[0].get());
  EXPECT_EQ(next[1], f.c.returned_strings[1].get());
}

// ---- FMU states.

// Restoring from the error state gives the machine the saved state and clears the terminate
// flag, when the saved state is one of the instance's interface; in any other state, or with a
// state of the other interface, the machine keeps its state.
TEST(Fmi2FmuStates, RestoreFromTheErrorState) {
  // Each row sets the machine by hand, patches the state word of a real saved state and names the
  // machine state and terminate flag expected after the restore.
  struct Case {
    const char* name;
    std::uint32_t before;  // the machine when restoring
    std::uint32_t saved;   // the state word of the saved state
    std::uint32_t after;
    std::uint8_t terminated_after;
  };
  // Initialized for co-simulation. The first two rows take over the saved state and clear the
  // flag. In the third the word belongs to model exchange, and in the fourth the machine is not in
  // the error state, so both keep the machine and leave the flag at 1.
  const Case cases[] = {
      {"ErrorToStepComplete", sm::ERROR, sm::CS_STEP_COMPLETE, sm::CS_STEP_COMPLETE, 0},
      {"ErrorToTerminated", sm::ERROR, sm::TERMINATED, sm::TERMINATED, 0},
      {"ErrorKeepsAnEventModeState", sm::ERROR, sm::ME_EVENT_MODE, sm::ERROR, 1},
      {"StepCompleteKeepsItsState", sm::CS_STEP_COMPLETE, sm::INITIALIZATION_MODE,
       sm::CS_STEP_COMPLETE, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh component for each row, since the previous one was left with a machine state written
    // by hand.
    Fmi2 f;
    ASSERT_TRUE(f.create(kit::find("Decay"), false));
    ASSERT_NO_FATAL_FAILURE(f.initialize());
    fmi2FMUstate state = nullptr;
    ASSERT_EQ(f([&](auto& c, auto& core) { return capi::get_fmu_state(c, core, &state); }),
              fmi2OK);
    // The opaque handle points at the SavedState type shared with the FMI 3 interface; the cast
    // gives the test access to its bytes.
    auto* saved = static_cast<quarbel_simulation_runtime::fmi3_capi::SavedState*>(state);
    ASSERT_GE(saved->bytes.size(), 4u);
    // The word in front is the machine's state, little-endian.
    EXPECT_EQ(saved->bytes[0] | saved->bytes[1] << 8, static_cast<int>(sm::CS_STEP_COMPLETE));
    // Replaces the four bytes of the word, lowest byte first. The rest of the saved state stays as
    // the core wrote it, so the restore of the model itself can succeed.
    for (int b = 0; b < 4; ++b) saved->bytes[b] = static_cast<std::uint8_t>(k.saved >> (8 * b));
    f.c.machine.state = k.before;
    // Set by hand so that the result shows whether the restore cleared it.
    f.c.terminated = 1;
    // The call succeeds in every row, also where the machine keeps its state: the kept state is
    // not reported as an error.
    EXPECT_EQ(f([&](auto& c, auto& core) { return capi::set_fmu_state(c, core, state); }), fmi2OK);
    EXPECT_EQ(f.c.machine.state, k.after);
    EXPECT_EQ(f.c.terminated, k.terminated_after);
    // get_fmu_state hands over ownership of the saved state, so the test deletes it once the row
    // is done.
    delete saved;
  }
}

// A saved state whose word is no savable state, or none at all, is refused before the core.
TEST(Fmi2FmuStates, RefusedStateWords) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("Decay"), false));
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  quarbel_simulation_runtime::fmi3_capi::SavedState bad;
  for (const std::vector<std::uint8_t>& bytes :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{8, 0, 0},
        std::vector<std::uint8_t>{0x10, 0, 0, 0}, std::vector<std::uint8_t>{0x0a, 0, 0, 0}}) {
    bad.bytes = bytes;
    // Only from the error state can a restore move the machine, so starting there makes a wrongly
    // accepted word visible.
    f.c.machine.state = sm::ERROR;
    EXPECT_EQ(f([&](auto& c, auto& core) { return capi::set_fmu_state(c, core, &bad); }),
              fmi2Error);
    EXPECT_EQ(f.c.machine.state, sm::ERROR);
  }
  EXPECT_EQ(f([&](auto& c, auto& core) { return capi::set_fmu_state(c, core, nullptr); }),
            fmi2Error);
  EXPECT_EQ(f([&](auto& c, auto& core) { return capi::get_fmu_state(c, core, nullptr); }),
            fmi2Error);
}

// ---- Modes and the machine.

TEST(Fmi2Modes, ExitInitializationMovesTheMachine) {
  for (const bool me : {true, false}) {
    SCOPED_TRACE(me);
    Fmi2 f;
    ASSERT_TRUE(f.create(kit::find("Decay"), me));
    ASSERT_NO_FATAL_FAILURE(f.initialize());
    EXPECT_EQ(f.c.machine.state, me ? sm::ME_EVENT_MODE : sm::CS_STEP_COMPLETE);
    // Continuous-Time Mode and Event Mode belong to model exchange; co-simulation goes straight on
    // to terminate.
    if (me) {
      ASSERT_EQ(f(capi::enter_continuous_time_mode), fmi2OK);
      EXPECT_EQ(f.c.machine.state, sm::ME_CONTINUOUS_TIME_MODE);
      ASSERT_EQ(f(capi::enter_event_mode), fmi2OK);
      EXPECT_EQ(f.c.machine.state, sm::ME_EVENT_MODE);
    }
    ASSERT_EQ(f(capi::terminate), fmi2OK);
    EXPECT_EQ(f.c.machine.state, sm::TERMINATED);
  }
}

// A refused exit (not in initialization) puts the machine in the error state.
TEST(Fmi2Modes, FailedExitIsTheErrorState) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("Decay"), true));
  // Neither the experiment nor the entry into initialization came before, so the core refuses the
  // exit.
  EXPECT_EQ(f(capi::exit_initialization_mode), fmi2Error);
  EXPECT_EQ(f.c.machine.state, sm::ERROR);
}

// The experiment recorded before initialization reaches the core: a step past its stop time is
// refused.
TEST(Fmi2Modes, SetupExperimentHandsOverTheStopTime) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("Decay"), false));
  // The first step ends exactly at the stop time of 0.3 and is allowed; the second would reach 0.4
  // and is not.
  ASSERT_NO_FATAL_FAILURE(f.initialize(0.3));
  EXPECT_EQ(f([](auto& c, auto& k) { return capi::do_step(c, k, 0.0, 0.3); }), fmi2OK);
  EXPECT_EQ(f([](auto& c, auto& k) { return capi::do_step(c, k, 0.3, 0.1); }), fmi2Error);
}

// Fills every record with a value other than its default and then clears them. The handed-out
// strings survive, so pointers a host still holds stay readable, and so does the choice to log
// calls.
TEST(Fmi2Modes, ClearRecordsKeepsStringsAndLogCalls) {
  capi::Component c;
  capi::setup_experiment(c, fmi2True, 1e-6, 2.0, fmi2True, 5.0);
  c.last_successful_time = 3.0;
  c.last_status = fmi2Discard;
  c.terminated = 1;
  c.log_calls = 1;
  // A one-character array stands in for a string handed out earlier; only its presence in the list
  // matters.
  c.returned_strings.push_back(std::make_unique<char[]>(1));
  capi::clear_records(c);
  EXPECT_FALSE(c.tolerance.has_value());
  EXPECT_FALSE(c.stop_time.has_value());
  EXPECT_EQ(c.start_time, 0.0);
  EXPECT_EQ(c.last_successful_time, 0.0);
  EXPECT_EQ(c.last_status, static_cast<std::uint32_t>(fmi2OK));
  EXPECT_EQ(c.terminated, 0);
  EXPECT_EQ(c.log_calls, 1);
  EXPECT_EQ(c.returned_strings.size(), 1u);
}

// ---- Model exchange.

// The sample counter announces each sample through fmi2EventInfo.
TEST(Fmi2ModelExchange, NewDiscreteStatesFillsTheEventInfo) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("SampleCounter"), true));
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  // Each round handles the events at the current time, reads the next sample time, moves there and
  // enters Event Mode again. The announced times are 0.1, 0.2 and 0.3.
  for (int k = 1; k <= 3; ++k) {
    fmi2EventInfo info;
    // Fills the struct with a pattern that is neither fmi2True nor fmi2False in any flag, so a
    // field left unwritten fails the checks below.
    std::memset(&info, 0x5a, sizeof info);
    ASSERT_EQ(f([&](auto& c, auto& core) { return capi::new_discrete_states(c, core, &info); }),
              fmi2OK);
    EXPECT_EQ(info.nextEventTimeDefined, fmi2True);
    EXPECT_NEAR(info.nextEventTime, 0.1 * k, 1e-12);
    EXPECT_EQ(info.newDiscreteStatesNeeded, fmi2False);
    EXPECT_EQ(info.terminateSimulation, fmi2False);
    for (const fmi2Boolean flag :
         {info.nominalsOfContinuousStatesChanged, info.valuesOfContinuousStatesChanged}) {
      EXPECT_TRUE(flag == fmi2True || flag == fmi2False);
    }
    const double t = info.nextEventTime;
    // Time may advance only in Continuous-Time Mode, and the sample is handled only in Event Mode,
    // so the three calls must come in this order.
    ASSERT_EQ(f(capi::enter_continuous_time_mode), fmi2OK);
    ASSERT_EQ(f([&](auto& c, auto& core) { return capi::set_time(c, core, t); }), fmi2OK);
    ASSERT_EQ(f(capi::enter_event_mode), fmi2OK);
  }
}

// A model without time events gets no next event time, and the time reads 0.
TEST(Fmi2ModelExchange, NoNextEventTime) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("Decay"), true));
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  fmi2EventInfo info;
  // The pattern shows that the time is written as 0 on purpose even though the flag says it is
  // undefined, instead of being left as the host passed it.
  std::memset(&info, 0x5a, sizeof info);
  ASSERT_EQ(f([&](auto& c, auto& core) { return capi::new_discrete_states(c, core, &info); }),
            fmi2OK);
  EXPECT_EQ(info.nextEventTimeDefined, fmi2False);
  EXPECT_EQ(info.nextEventTime, 0.0);
}

// The bouncing ball through the FMI 2 calls: the indicator brackets the first impact, the event
// reverses the velocity and counts the bounce.
TEST(Fmi2ModelExchange, BouncingBallImpact) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("BouncingBall"), true));
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  const double g = 9.81, e = 0.8;
  // A fall from height 1 at rest: t1 = sqrt(2 / 9.81), about 0.4515 s, and the speed on impact is
  // 9.81 * 0.4515, about 4.429 m/s.
  const double t1 = std::sqrt(2.0 / g), v1 = g * t1;
  // The exact states of the fall at t; the indicator there.
  const auto put = [&](double t, double h, double v) {
    const double x[2] = {h, v};
    double z = NAN;
    EXPECT_EQ(f([&](auto& c, auto& core) { return capi::set_time(c, core, t); }), fmi2OK);
    EXPECT_EQ(f([&](auto& c, auto& core) { return capi::set_continuous_states(c, core, x, 2); }),
              fmi2OK);
    EXPECT_EQ(f([&](auto& c, auto& core) { return capi::get_event_indicators(c, core, &z, 1); }),
              fmi2OK);
    return z;
  };
  ASSERT_EQ(f(capi::enter_continuous_time_mode), fmi2OK);
  // One microsecond to either side of the impact. At about 4.43 m/s that puts the ball some 4.4e-6
  // m above and then below the ground, enough for a clear sign in the indicator.
  const double before = t1 - 1e-6, after = t1 + 1e-6;
  EXPECT_GT(put(before, 1.0 - 0.5 * g * before * before, -g * before), 0.0);
  EXPECT_LT(put(after, 1.0 - 0.5 * g * after * after, -g * after), 0.0);
  // Leaves the ball just below the ground and still falling, so the impact condition holds when
  // Event Mode is entered next.
  put(t1, -1e-12, -v1);
  ASSERT_EQ(f(capi::enter_event_mode), fmi2OK);
  fmi2EventInfo info;
  ASSERT_EQ(f([&](auto& c, auto& core) { return capi::new_discrete_states(c, core, &info); }),
            fmi2OK);
  // The event reinitializes the velocity, and this flag tells the host to read the states again,
  // as the test does next.
  EXPECT_EQ(info.valuesOfContinuousStatesChanged, fmi2True);
  EXPECT_EQ(info.terminateSimulation, fmi2False);
  double x[2] = {NAN, NAN};
  ASSERT_EQ(f([&](auto& c, auto& core) { return capi::get_continuous_states(c, core, x, 2); }),
            fmi2OK);
  // The impact speed times the restitution, now upward: 0.8 * 4.429 is about 3.544.
  EXPECT_NEAR(x[1], e * v1, 1e-12);
  // The core's number for the bounce counter, shifted back to an FMI 2 integer reference; one
  // impact was handled, so it reads 1.
  EXPECT_EQ(f.integer(f.fmu.int_vr(0) - f.c.vr_offsets[1]), 1);
  // Handling the event does not leave Event Mode; the host has to enter Continuous-Time Mode
  // itself.
  EXPECT_EQ(f.c.machine.state, sm::ME_EVENT_MODE);
}

TEST(Fmi2ModelExchange, CompletedIntegratorStepWritesBothFlags) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("Decay"), true));
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  ASSERT_EQ(f(capi::enter_continuous_time_mode), fmi2OK);
  // 7 is neither true nor false, so each flag must be written by the call even when there is
  // nothing to report.
  fmi2Boolean enter = 7, stop = 7;
  ASSERT_EQ(f([&](auto& c, auto& core) {
              return capi::completed_integrator_step(c, core, &enter, &stop);
            }),
            fmi2OK);
  EXPECT_EQ(enter, fmi2False);
  EXPECT_EQ(stop, fmi2False);
}

// ---- Kit models with one callback replaced.

constexpr char DECAY[] = "Decay";
// Named arrays at namespace scope, because a string literal cannot be a template argument and
// `variant` takes the model's name as one.
constexpr char DELAY_SPATIAL[] = "DelaySpatial";

using kit_variant::REPLACED;
using kit_variant::variant;
// The replacements below fail only while armed.
bool ARMED = false;

// An initialization that asserts.
int asserting_init(SIM_DATA*, THREAD_DATA* td) {
  qbx_assert_simulation(td, FILE_INFO{}, "k must stay below %g", 1.0);
  return 0;
}

// The replaced callback, asserting while armed.
int asserting_when_armed(SIM_DATA* data, THREAD_DATA* td) {
  // The flag is read at each call, so one model can initialize normally and then fail in a single
  // chosen call.
  if (ARMED) qbx_assert_simulation(td, FILE_INFO{}, "armed");
  // Unarmed, the call goes on to the callback that was replaced, so the model behaves as usual;
  // where there was none, 0 reports success.
  return REPLACED != nullptr ? REPLACED(data, td) : 0;
}

// Algebraics that call terminate() once the time reaches 0.25.
int terminating_algebraics(SIM_DATA* data, THREAD_DATA*) {
  // Slot 0 holds the current values of the simulation, so its time is the one being evaluated.
  const double t = data->slots[0]->time;
  if (t >= 0.25) qbx_terminate_simulation(FILE_INFO{}, "done at %g", t);
  return 0;
}

// ---- Co-simulation.

// The decay stepped through FMI 2 gives the values of the core's own steps, bit for bit, and
// records the time each step reached.
TEST(Fmi2CoSimulation, DecayStepsAsTheCore) {
  Fmi2 f;
  Fmu direct;
  ASSERT_TRUE(f.create(kit::find("Decay"), false));
  ASSERT_TRUE(direct.create(kit::find("Decay")));
  // Both sides must use the same solver, or the exact comparison below would compare two different
  // integrations. Fmi2::create sets it for the other one.
  direct.core->state_for_setup().meta.cs_solver = "cvode";
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  ASSERT_EQ(direct([](fmi::Core& c) { return enter_init(c); }), fmi2OK);
  ASSERT_EQ(direct([](fmi::Core& c) { return c.exit_initialization_mode(); }), fmi2OK);
  const fmi2ValueReference x = f.fmu.real_vr(0);
  for (int k = 0; k < 10; ++k) {
    const double t = 0.1 * k;
    ASSERT_EQ(f([&](auto& c, auto& core) { return capi::do_step(c, core, t, 0.1); }), fmi2OK);
    // The second instance takes the same step directly on its core, with the same start time and
    // step size.
    ASSERT_TRUE(direct([&](fmi::Core& c) { return c.do_step(t, 0.1); }).ok());
    const double expected = direct(
        [&](fmi::Core& c) { return c.get_float64(std::vector<std::uint32_t>{x}).value.at(0); });
    // Compared for equality, not closeness: the FMI 2 layer only passes the step on, so not even
    // the last bit may differ.
    EXPECT_EQ(f.real(x), expected) << t;
    double reached = NAN;
    ASSERT_EQ(capi::get_real_status(f.c, fmi2LastSuccessfulTime, &reached), fmi2OK);
    // The record is the start plus the step size in double arithmetic. For k = 2 that is 0.2 + 0.1
    // = 0.30000000000000004, so the test forms the same sum instead of writing 0.3.
    EXPECT_EQ(reached, t + 0.1);
  }
  // Ties the values to the exact solution as well: after ten steps of 0.1 with rate 0.5 the state
  // is exp(-0.5), about 0.6065.
  EXPECT_NEAR(f.real(x), std::exp(-0.5), 1e-6);
}

// A failing step records the model's time as the last successful one, clears the terminate
// flag and leaves the machine where it was, so the next step is taken.
TEST(Fmi2CoSimulation, FailingStepRecordsTheModelTime) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("Decay"), false));
  ASSERT_NO_FATAL_FAILURE(f.initialize(0.5));
  ASSERT_EQ(f([](auto& c, auto& core) { return capi::do_step(c, core, 0.0, 0.2); }), fmi2OK);
  // Set by hand, as if an earlier step had ended in a terminate, to show that a failing step
  // clears it.
  f.c.terminated = 1;
  // The step would end at 1.2, past the stop time of 0.5, so it is refused and the model stays at
  // 0.2.
  EXPECT_EQ(f([](auto& c, auto& core) { return capi::do_step(c, core, 0.2, 1.0); }), fmi2Error);
  EXPECT_EQ(f.c.last_successful_time, 0.2);
  EXPECT_EQ(f.c.terminated, 0);
  EXPECT_EQ(f.c.last_status, static_cast<std::uint32_t>(fmi2Error));
  EXPECT_EQ(f.c.machine.state, sm::CS_STEP_COMPLETE);
  fmi2Status recorded = fmi2OK;
  // The query itself succeeds; the failure of the step comes back through the output argument.
  ASSERT_EQ(capi::get_status(f.c, fmi2DoStepStatus, &recorded), fmi2OK);
  EXPECT_EQ(recorded, fmi2Error);
  // Ends at 0.3, inside the stop time. Its success shows that the refused step left the instance
  // usable, and it resets the recorded status.
  EXPECT_EQ(f([](auto& c, auto& core) { return capi::do_step(c, core, 0.2, 0.1); }), fmi2OK);
  EXPECT_EQ(f.c.last_status, static_cast<std::uint32_t>(fmi2OK));
}

// A step in which the model calls terminate() is discarded; the status queries report the flag,
// the time the step reached and the discard.
TEST(Fmi2CoSimulation, TerminateDiscardsTheStep) {
  Fmi2 f;
  const qbx_kit_model terminating =
      variant<DECAY, &CALLBACKS::functionAlgebraics, terminating_algebraics>();
  // Created directly, because the initialization contents come from the plain decay and
  // Fmi2::create has no argument for them. The offsets and the solver name follow by hand.
  ASSERT_TRUE(f.fmu.create(terminating, {}, kit::init_contents(kit::find("Decay"))));
  f.c.vr_offsets = capi::vr_offsets(*f.fmu.instance->data()->model);
  f.fmu.core->state_for_setup().meta.cs_solver = "cvode";
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  std::vector<std::int32_t> statuses;
  // The steps cover 0 to 0.1, 0.1 to 0.2 and 0.2 to 0.3. The algebraics terminate from 0.25 on, so
  // only the third step is affected.
  for (int k = 0; k < 3; ++k) {
    statuses.push_back(
        f([&](auto& c, auto& core) { return capi::do_step(c, core, 0.1 * k, 0.1); }));
  }
  EXPECT_EQ(statuses, (std::vector<std::int32_t>{fmi2OK, fmi2OK, fmi2Discard}));
  fmi2Boolean terminated = fmi2False;
  ASSERT_EQ(capi::get_boolean_status(f.c, fmi2Terminated, &terminated), fmi2OK);
  EXPECT_EQ(terminated, fmi2True);
  fmi2Real reached = NAN;
  ASSERT_EQ(capi::get_real_status(f.c, fmi2LastSuccessfulTime, &reached), fmi2OK);
  // The discarded step still records the time it reached. The comparison allows for rounding,
  // since 0.1 * 2 + 0.1 is not exactly 0.3.
  EXPECT_DOUBLE_EQ(reached, 0.3);
  fmi2Status last = fmi2OK;
  ASSERT_EQ(capi::get_status(f.c, fmi2DoStepStatus, &last), fmi2OK);
  EXPECT_EQ(last, fmi2Discard);
  // The discard does not move the machine: it is known only through the status queries and the
  // returned status.
  EXPECT_EQ(f.c.machine.state, sm::CS_STEP_COMPLETE);
}

// Eight components of the decay stepped on eight threads give, bit for bit, what one gives
// stepped alone; each keeps its own step records.
TEST(Fmi2CoSimulation, EightThreadsAsAlone) {
  constexpr int N = 8;
  // The same sequence serves both halves of the test: set the rate, initialize, take 20 steps of
  // 0.05 up to time 1, and collect the state after each step plus the last recorded time.
  const auto run = [](Fmi2& f, double k) {
    std::vector<double> out;
    const fmi2ValueReference kv = f.fmu.param_vr(0), x = f.fmu.real_vr(0);
    // The parameter is set before the initialization, so the initial equations already see the new
    // rate.
    EXPECT_EQ(f([&](auto& c, auto& core) { return capi::set_real(c, core, &kv, 1, &k); }), fmi2OK);
    // The EXPECT form is needed here: the lambda returns a vector, and a fatal assertion would use
    // a plain return.
    EXPECT_NO_FATAL_FAILURE(f.initialize());
    for (int step = 0; step < 20; ++step) {
      EXPECT_EQ(f([&](auto& c, auto& core) { return capi::do_step(c, core, 0.05 * step, 0.05); }),
                fmi2OK);
      out.push_back(f.real(x));
    }
    out.push_back(f.c.last_successful_time);
    return out;
  };
  // Rates from 0.25 to 1.125 in steps of 0.125, all exact in binary, with a different one for each
  // component so that mixed-up state would change a result.
  const auto rate = [](int i) { return 0.25 + 0.125 * i; };
  std::vector<std::vector<double>> alone(N), together(N);
  for (int i = 0; i < N; ++i) {
    Fmi2 f;
    ASSERT_TRUE(f.create(kit::find("Decay"), false));
    alone[i] = run(f, rate(i));
  }
  // Held through pointers because an Fmi2 registers the address of its own logger and must not
  // move when the vector grows.
  std::vector<std::unique_ptr<Fmi2>> fmus;
  for (int i = 0; i < N; ++i) {
    fmus.push_back(std::make_unique<Fmi2>());
    ASSERT_TRUE(fmus.back()->create(kit::find("Decay"), false));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    // The index is captured by value, since the loop goes on changing it while the thread runs.
    // Each thread uses its own component and writes its own element, so no lock is needed here.
    threads.emplace_back([&, i] { together[i] = run(*fmus[i], rate(i)); });
  }
  // The results may be read only after every thread has been joined.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(together[i], alone[i]) << i;
    EXPECT_EQ(alone[i].back(), 1.0) << i;
  }
  // Guards the test itself: if the rate had no effect, all components would agree and the
  // comparison above would prove little.
  EXPECT_NE(alone[0], alone[1]);
}

// Each status query serves one kind; the others, and a null value, are errors.
TEST(Fmi2CoSimulation, StatusQueriesServeOneKindEach) {
  capi::Component c;
  c.last_status = fmi2Discard;
  c.last_successful_time = 1.25;
  c.terminated = 1;
  // Walks all four status kinds of FMI 2. The pending status fits none of the three queries here,
  // so each of them refuses it.
  for (int kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(kind);
    const auto k = static_cast<fmi2StatusKind>(kind);
    fmi2Status s = fmi2Fatal;
    fmi2Real r = NAN;
    fmi2Boolean b = 42;
    EXPECT_EQ(capi::get_status(c, k, &s), kind == fmi2DoStepStatus ? fmi2OK : fmi2Error);
    EXPECT_EQ(capi::get_real_status(c, k, &r), kind == fmi2LastSuccessfulTime ? fmi2OK : fmi2Error);
    EXPECT_EQ(capi::get_boolean_status(c, k, &b), kind == fmi2Terminated ? fmi2OK : fmi2Error);
    // A refused query leaves its output alone: the values set before the calls (fmi2Fatal, NaN and
    // 42) must still be there.
    EXPECT_EQ(s, kind == fmi2DoStepStatus ? fmi2Discard : fmi2Fatal);
    EXPECT_EQ(r == 1.25, kind == fmi2LastSuccessfulTime);
    EXPECT_EQ(b, kind == fmi2Terminated ? fmi2True : 42);
  }
  EXPECT_EQ(capi::get_status(c, fmi2DoStepStatus, nullptr), fmi2Error);
  EXPECT_EQ(capi::get_real_status(c, fmi2LastSuccessfulTime, nullptr), fmi2Error);
  EXPECT_EQ(capi::get_boolean_status(c, fmi2Terminated, nullptr), fmi2Error);
}

// The queries that never need an instance.
TEST(Fmi2CoSimulation, EntriesWithoutAnInstance) {
  // The address of a plain int stands in for a component. The string status, integer status and
  // cancel entries must answer without looking behind the pointer, since there is no component
  // there.
  int dummy = 0;
  fmi2Component c = &dummy;
  fmi2String pending = nullptr;
  // No step is ever pending, so the text is empty, but it is a real string and not null.
  EXPECT_EQ(qbx_fmi2GetStringStatus(c, fmi2PendingStatus, &pending), fmi2OK);
  ASSERT_NE(pending, nullptr);
  EXPECT_STREQ(pending, "");
  EXPECT_EQ(qbx_fmi2GetStringStatus(c, fmi2DoStepStatus, &pending), fmi2Error);
  EXPECT_EQ(qbx_fmi2GetStringStatus(c, fmi2PendingStatus, nullptr), fmi2Error);
  fmi2Integer i = 0;
  // No status of FMI 2 is an integer, so every kind is refused.
  for (int kind = 0; kind < 4; ++kind) {
    EXPECT_EQ(qbx_fmi2GetIntegerStatus(c, static_cast<fmi2StatusKind>(kind), &i), fmi2Error);
  }
  EXPECT_EQ(qbx_fmi2CancelStep(c), fmi2Error);
  fmi2Status s = fmi2OK;
  // From here on the handle is null. Entries that do need a component must return fmi2Error
  // instead of reading through it.
  EXPECT_EQ(qbx_fmi2GetStatus(nullptr, fmi2DoStepStatus, &s), fmi2Error);
  fmi2Real r = 0.0;
  EXPECT_EQ(qbx_fmi2GetRealStatus(nullptr, fmi2LastSuccessfulTime, &r), fmi2Error);
  fmi2Boolean b = 0;
  EXPECT_EQ(qbx_fmi2GetBooleanStatus(nullptr, fmi2Terminated, &b), fmi2Error);
  EXPECT_EQ(qbx_fmi2SetupExperiment(nullptr, 0, 0.0, 0.0, 0, 0.0), fmi2Error);
  EXPECT_EQ(qbx_fmi2Reset(nullptr), fmi2Error);
  EXPECT_EQ(qbx_fmi2SetDebugLogging(nullptr, fmi2True, 0, nullptr), fmi2Error);
  // Freeing a null handle has to return quietly; the call has no status to check.
  qbx_fmi2FreeInstance(nullptr);
}

// ---- Input and output derivatives.

TEST(Fmi2Derivatives, SecondOrderIsRefusedAfterTheFirstIsStored) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("Decay"), false));
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  const fmi2ValueReference k = f.fmu.param_vr(0);
  const V refs{k, k};
  const fmi2Integer orders[] = {1, 2};
  const fmi2Real values[] = {0.25, 9.0};
  host_messages().clear();
  EXPECT_EQ(f([&](auto& c, auto& core) {
              return capi::set_real_input_derivatives(c, core, refs.data(), 2, orders, values);
            }),
            fmi2Error);
  ASSERT_EQ(host_messages().size(), 1u);
  // The text names the FMI 3 function although the call came in through FMI 2, so anything that
  // searches the log must expect that name.
  EXPECT_EQ(host_messages()[0].text,
            "fmi3SetInputDerivatives: value reference " + std::to_string(k) +
                " is not a Real input with a first-order derivative of this FMU");
  EXPECT_EQ(host_messages()[0].category, "logStatusError");
  ASSERT_EQ(f.fmu.s().input_derivatives.size(), 1u);
  // The decay's k is the first real parameter, so its address is the start of the real parameter
  // block.
  EXPECT_EQ(f.fmu.s().input_derivatives[0].address, f.fmu.layout().real_param_off);
  EXPECT_EQ(f.fmu.s().input_derivatives[0].derivative, 0.25);
}

// Which references take a first derivative: any present real, whatever its causality.
TEST(Fmi2Derivatives, WhichReferencesAreAccepted) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("BouncingBall"), false));
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  // Kept in the core's numbering on purpose: the call treats it as a real reference with offset 0,
  // so it lands on an integer entry and must be refused.
  const std::uint32_t integer = f.fmu.int_vr(0);
  struct Row {
    const char* name;
    fmi2ValueReference vr;
    fmi2Integer order;
    std::int32_t expected;
  };
  // The references are those of the ball: real 0 is a state and real 2 a derivative. The last row
  // uses the size of the table, the first number past its end.
  const Row rows[] = {
      {"State", f.fmu.real_vr(0), 1, fmi2OK},
      {"Derivative", f.fmu.real_vr(2), 1, fmi2OK},
      {"Parameter", f.fmu.param_vr(0), 1, fmi2OK},
      {"OrderZero", f.fmu.real_vr(0), 0, fmi2Error},
      {"IntegerReference", integer, 1, fmi2Error},
      {"PastTheTable", static_cast<fmi2ValueReference>(f.fmu.s().vrs.entries.size()), 1, fmi2Error},
  };
  for (const Row& row : rows) {
    const fmi2Real value = 1.0;
    EXPECT_EQ(f([&](auto& c, auto& core) {
                return capi::set_real_input_derivatives(c, core, &row.vr, 1, &row.order, &value);
              }),
              row.expected)
        << row.name;
  }
  // One entry per address: the same reference again replaces its derivative.
  ASSERT_EQ(f.first_derivative(f.fmu.real_vr(0), 3.0), fmi2OK);
  // The rows above already stored a derivative for this state and then failed for order 0, so a
  // second entry or an old value would show here.
  std::size_t at_x = 0;
  for (const auto& in : f.fmu.s().input_derivatives) {
    if (in.address == f.fmu.layout().real_off) {
      ++at_x;
      EXPECT_EQ(in.derivative, 3.0);
    }
  }
  EXPECT_EQ(at_x, 1u);
  // No references: accepted without arrays.
  EXPECT_EQ(f([](auto& c, auto& core) {
              return capi::set_real_input_derivatives(c, core, nullptr, 0, nullptr, nullptr);
            }),
            fmi2OK);
}

// After a completed step the input reads its value moved along its derivative.
TEST(Fmi2Derivatives, InputMovesAlongItsDerivative) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("Decay"), false));
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  const fmi2ValueReference k = f.fmu.param_vr(0);
  ASSERT_EQ(f.first_derivative(k, 0.25), fmi2OK);
  ASSERT_EQ(f([](auto& c, auto& core) { return capi::do_step(c, core, 0.0, 0.2); }), fmi2OK);
  // The input starts at 0.5 and grows by 0.25 per second for 0.2 s: 0.5 + 0.25 * 0.2 = 0.55.
  EXPECT_EQ(f.real(k), 0.5 + 0.25 * 0.2);
}

TEST(Fmi2Derivatives, RefusedAfterAnError) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("Decay"), false));
  ASSERT_NO_FATAL_FAILURE(f.initialize());
  // Puts the core into its failed phase directly, so the refusal is tested apart from whatever
  // error would lead there.
  f.fmu.core->state_for_setup().phase = w3::Phase::Failed;
  host_messages().clear();
  EXPECT_EQ(f.first_derivative(f.fmu.param_vr(0), 0.25), fmi2Error);
  ASSERT_EQ(host_messages().size(), 1u);
  EXPECT_EQ(host_messages()[0].text, "SetRealInputDerivatives: not allowed after an error");
  // The refusal comes before anything is stored, unlike a bad order in the middle of a list.
  EXPECT_TRUE(f.fmu.s().input_derivatives.empty());
}

// A negative order asks the core for order 0, which has no output derivative.
TEST(Fmi2Derivatives, NegativeOutputOrderIsOrderZero) {
  // Order 2 is refused with the same message, so a host cannot tell an invalid order from one that
  // is merely not available.
  for (const fmi2Integer order : {-1, 0, 2}) {
    SCOPED_TRACE(order);
    Fmi2 f;
    ASSERT_TRUE(f.create(kit::find("Decay"), false));
    ASSERT_NO_FATAL_FAILURE(f.initialize());
    host_messages().clear();
    const fmi2ValueReference x = f.fmu.real_vr(0);
    double out = NAN;
    EXPECT_EQ(f([&](auto& c, auto& core) {
                return capi::get_real_output_derivatives(c, core, &x, 1, &order, &out);
              }),
              fmi2Error);
    ASSERT_EQ(host_messages().size(), 1u);
    EXPECT_EQ(host_messages()[0].text, std::string(w3::NO_OUTPUT_DERIVATIVE));
    // A refused request writes nothing to the output.
    EXPECT_TRUE(std::isnan(out));
  }
}

// ---- The assertion report and the debug categories.

struct ReportCase {
  const char* name;
  std::uint8_t log_calls;
  std::int32_t status;
  bool sent;
};

class Report : public ::testing::TestWithParam<ReportCase> {};

TEST_P(Report, OnlyErrorsWithLogCalls) {
  // There is no Fmi2 here to bring its own guard, so the test makes the host's logger current
  // itself.
  HostLogger host;
  host_messages().clear();
  capi::Component c;
  c.log_calls = GetParam().log_calls;
  // The status passes through unchanged in every case, so an operation can return the result of
  // the report directly.
  EXPECT_EQ(capi::report(c, "fmi2Terminate", GetParam().status), GetParam().status);
  if (!GetParam().sent) {
    EXPECT_TRUE(host_messages().empty());
    return;
  }
  ASSERT_EQ(host_messages().size(), 1u);
  EXPECT_EQ(host_messages()[0].text, "fmi2Terminate: terminated by an assertion.");
  EXPECT_EQ(host_messages()[0].category, "logFmi2Call");
  EXPECT_EQ(host_messages()[0].status, fmi2Error);
}

// Two conditions must both hold for a message: the status is exactly fmi2Error and the component
// logs calls. The worse status fmi2Fatal sends nothing.
INSTANTIATE_TEST_SUITE_P(Cases, Report,
                         ::testing::Values(ReportCase{"Error", 1, fmi2Error, true},
                                           ReportCase{"ErrorQuiet", 0, fmi2Error, false},
                                           ReportCase{"Discard", 1, fmi2Discard, false},
                                           ReportCase{"Fatal", 1, fmi2Fatal, false},
                                           ReportCase{"Ok", 1, fmi2OK, false}),
                         [](const ::testing::TestParamInfo<ReportCase>& info) {
                           return info.param.name;
                         });

// The report of a failing operation follows the core's own message.
TEST(Fmi2Report, FailedExitIsReported) {
  Fmi2 f;
  ASSERT_TRUE(f.create(kit::find("Decay"), true));
  f.c.log_calls = 1;
  host_messages().clear();
  EXPECT_EQ(f(capi::exit_initialization_mode), fmi2Error);
  // Message 0 is the core's own explanation of the refusal and message 1 the general report, in
  // that order.
  ASSERT_EQ(host_messages().size(), 2u);
  EXPECT_EQ(host_messages()[1].text, "fmi2ExitInitializationMode: terminated by an assertion.");
}

// An assertion in the initialization fails the exit: reported when the component makes the
// report, not otherwise; the machine is in the error state either way.
TEST(Fmi2Report, AssertionInTheInitialization) {
  const qbx_kit_model asserting =
      variant<DECAY, &CALLBACKS::functionInitialEquations, asserting_init>();
  const std::string report = "fmi2ExitInitializationMode: terminated by an assertion.";
  for (const std::uint8_t log_calls : {1, 0}) {
    SCOPED_TRACE(int(log_calls));
    Fmi2 f;
    ASSERT_TRUE(f.fmu.create(asserting, {}, kit::init_contents(kit::find("Decay"))));
    f.c.vr_offsets = capi::vr_offsets(*f.fmu.instance->data()->model);
    f.c.machine.model_exchange = 1;
    f.c.log_calls = log_calls;
    // Entering succeeds because the initial equations, and with them the assertion, run only on
    // the exit.
    ASSERT_EQ(f(capi::enter_initialization_mode), fmi2OK);
    host_messages().clear();
    EXPECT_EQ(f(capi::exit_initialization_mode), fmi2Error);
    EXPECT_EQ(f.c.machine.state, sm::ERROR);
    // Counts the exact text instead of the messages, since the core and the assertion may send
    // their own.
    std::size_t reports = 0;
    for (const HostMessage& m : host_messages()) {
      if (m.text == report) {
        ++reports;
        EXPECT_EQ(m.category, "logFmi2Call");
      }
    }
    // log_calls is 1 or 0, which is also the number of reports expected.
    EXPECT_EQ(reports, log_calls);
    if (log_calls != 0) {
      EXPECT_EQ(host_messages().back().text, report);
    }
  }
}

// An Event Mode state saved by another instance and restored into one whose initialization
// failed puts the machine back into Event Mode while the core stays failed: EnterEventMode and
// Terminate pass the machine, the core refuses them, and the refusal is reported.
TEST(Fmi2Report, EventModeRestoredOverAFailedInitialization) {
  const qbx_kit_model asserting =
      variant<DECAY, &CALLBACKS::functionInitialEquations, asserting_init>();
  // A healthy instance of the same decay, used only to produce a saved state whose word says Event
  // Mode.
  Fmi2 saving;
  ASSERT_TRUE(saving.create(kit::find("Decay"), true));
  ASSERT_NO_FATAL_FAILURE(saving.initialize());
  ASSERT_EQ(saving.c.machine.state, sm::ME_EVENT_MODE);
  fmi2FMUstate state = nullptr;
  ASSERT_EQ(saving([&](auto& c, auto& core) { return capi::get_fmu_state(c, core, &state); }),
            fmi2OK);
  struct Row {
    const char* name;
    // A plain function pointer is enough, as both operations take nothing beyond the component and
    // the core.
    std::int32_t (*call)(capi::Component&, fmi::Core&);
  };
  const Row rows[] = {{"fmi2EnterEventMode", capi::enter_event_mode},
                      {"fmi2Terminate", capi::terminate}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fmi2 f;
    ASSERT_TRUE(f.fmu.create(asserting, {}, kit::init_contents(kit::find("Decay"))));
    f.c.vr_offsets = capi::vr_offsets(*f.fmu.instance->data()->model);
    f.c.machine.model_exchange = 1;
    f.c.log_calls = 1;
    ASSERT_EQ(f(capi::enter_initialization_mode), fmi2OK);
    // Brings the machine into the error state, the one state from which a restore takes over the
    // saved word.
    ASSERT_EQ(f(capi::exit_initialization_mode), fmi2Error);
    ASSERT_EQ(f.c.machine.state, sm::ERROR);
    // The same saved state serves both rows: restoring copies from it and does not consume it, so
    // it is deleted only after the loop.
    ASSERT_EQ(f([&](auto& c, auto& core) { return capi::set_fmu_state(c, core, state); }), fmi2OK);
    EXPECT_EQ(f.c.machine.state, sm::ME_EVENT_MODE);
    host_messages().clear();
    EXPECT_EQ(f(row.call), fmi2Error);
    ASSERT_FALSE(host_messages().empty());
    EXPECT_EQ(host_messages().back().text, std::string(row.name) + ": terminated by an assertion.");
    EXPECT_EQ(host_messages().back().category, "logFmi2Call");
  }
  delete static_cast<quarbel_simulation_runtime::fmi3_capi::SavedState*>(state);
}

// Assertions in the event update and in the delay store fail NewDiscreteStates and
// CompletedIntegratorStep; both are reported, the event update as "internalEventUpdate".
TEST(Fmi2Report, AssertionsInEventUpdateAndStore) {
  struct Row {
    const char* name;
    qbx_kit_model model;
    std::int32_t (*call)(capi::Component&, fmi::Core&);
    const char* report;
  };
  // The lambdas capture nothing, so they convert to function pointers; everything they need is
  // passed in or local.
  const Row rows[] = {
      {"EventUpdate", variant<DECAY, &CALLBACKS::functionDAE, asserting_when_armed>(),
       [](capi::Component& c, fmi::Core& core) {
         fmi2EventInfo info;
         return capi::new_discrete_states(c, core, &info);
       },
       "internalEventUpdate: terminated by an assertion."},
      {"DelayStore",
       variant<DELAY_SPATIAL, &CALLBACKS::functionStoreDelayed, asserting_when_armed>(),
       [](capi::Component& c, fmi::Core& core) {
         // The step must be completed in Continuous-Time Mode. The row is called twice, so this
         // entry also has to succeed when the component is already in that mode.
         if (const std::int32_t s = capi::enter_continuous_time_mode(c, core); s != fmi2OK) {
           return s;
         }
         fmi2Boolean enter = 0, stop = 0;
         return capi::completed_integrator_step(c, core, &enter, &stop);
       },
       "fmi2CompletedIntegratorStep: terminated by an assertion."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fmi2 f;
    // The variant keeps the name of the model it was made from, so the contents can be looked up
    // by it.
    ASSERT_TRUE(f.fmu.create(row.model, {}, kit::init_contents(kit::find(row.model.name))));
    f.c.vr_offsets = capi::vr_offsets(*f.fmu.instance->data()->model);
    f.c.machine.model_exchange = 1;
    f.c.log_calls = 1;
    ASSERT_NO_FATAL_FAILURE(f.initialize());
    // Unarmed the same call succeeds.
    ASSERT_EQ(f(row.call), fmi2OK);
    host_messages().clear();
    // Armed for one call only and cleared before any check, since a fatal assertion returns early
    // and would leave the flag set for later tests.
    ARMED = true;
    const std::int32_t status = f(row.call);
    ARMED = false;
    EXPECT_EQ(status, fmi2Error);
    ASSERT_FALSE(host_messages().empty());
    EXPECT_EQ(host_messages().back().text, row.report);
    EXPECT_EQ(host_messages().back().category, "logFmi2Call");
  }
}

struct CategoriesCase {
  const char* name;
  fmi2Boolean logging_on;
  std::vector<const char*> categories;
  std::uint8_t log_calls;
  std::vector<std::string> passed;
};

class Categories : public ::testing::TestWithParam<CategoriesCase> {};

// The component starts with call logging on, so a result of 0 shows that each call decides the
// flag anew instead of only ever switching it on.
TEST_P(Categories, LogCallsAndFmi3Names) {
  const CategoriesCase& t = GetParam();
  capi::Component c;
  c.log_calls = 1;
  // An empty list is passed as a null array, as a host without categories may do.
  const auto list = capi::debug_categories(c, t.logging_on, t.categories.size(),
                                           t.categories.empty() ? nullptr : t.categories.data());
  EXPECT_EQ(c.log_calls, t.log_calls);
  EXPECT_EQ(list, t.passed);
}

// Only logFmi2Call is renamed, to its FMI 3 counterpart. Either that category or logAll turns the
// reports on, but only while logging is on: LoggingOff still passes the list and leaves the flag
// at 0. A null entry becomes an empty name and does not stop the ones after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Categories,
    ::testing::Values(
        CategoriesCase{"NoCategories", fmi2True, {}, 0, {}},
        CategoriesCase{"LogAll", fmi2True, {"logAll"}, 1, {"logAll"}},
        CategoriesCase{
            "LogFmi2Call", fmi2True, {"logEvents", "logFmi2Call"}, 1, {"logEvents", "logFmi3Call"}},
        CategoriesCase{"LoggingOff", fmi2False, {"logFmi2Call"}, 0, {"logFmi3Call"}},
        CategoriesCase{"OtherCategories", fmi2True, {"logEvents"}, 0, {"logEvents"}},
        CategoriesCase{"NullEntry", fmi2True, {nullptr, "logAll"}, 1, {"", "logAll"}}),
    [](const ::testing::TestParamInfo<CategoriesCase>& info) { return info.param.name; });

// A null category array is an empty list whatever the count says.
TEST(Fmi2Categories, NullArrayIsEmpty) {
  // The count of 3 must not be trusted here: reading three entries through the null array would
  // crash.
  capi::Component c;
  EXPECT_TRUE(capi::debug_categories(c, fmi2True, 3, nullptr).empty());
  EXPECT_EQ(c.log_calls, 0);
}

// ---- Instantiation refusals before any instance exists.

std::vector<HostMessage>& instantiate_log() {
  static std::vector<HostMessage> log;
  return log;
}
void instantiate_logger(void* env, const char* name, fmi2Status status, const char* category,
                        const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The environment pointer from the callback struct must come back unchanged, so the address of
  // the log doubles as a marker.
  EXPECT_EQ(env, &instantiate_log());
  // Category and instance name are joined with a bar, for example "error|fmu", so that one
  // comparison checks both.
  instantiate_log().push_back({static_cast<std::uint8_t>(status),
                               std::string(category) + "|" + (name ? name : "(null)"), text});
}

TEST(Fmi2Instantiate, RefusedBeforeSetUp) {
  // Only the logger and the environment are filled in. The memory callbacks stay null, as these
  // refusals come before anything would be created.
  const fmi2CallbackFunctions functions = {instantiate_logger, nullptr, nullptr, nullptr,
                                           &instantiate_log()};
  const fmi2CallbackFunctions no_logger = {nullptr, nullptr, nullptr, nullptr, nullptr};
  struct Row {
    const char* name;
    const char* instance;
    int type;
    const fmi2CallbackFunctions* functions;
    const char* message;  // null: nothing sent
    const char* category;
  };
  // A missing name reaches the logger as an empty text and not as null, hence "error|" in both
  // name rows; a null name would have been recorded as "(null)". Without callbacks or without a
  // logger there is nobody to tell, so the refusal is silent.
  const Row rows[] = {
      {"FmuTypeTwo", "fmu", 2, &functions,
       "fmi2Instantiate: fmuType 2 is neither Model Exchange nor Co-Simulation.", "error|fmu"},
      {"FmuTypeNegative", "fmu", -1, &functions,
       "fmi2Instantiate: fmuType -1 is neither Model Exchange nor Co-Simulation.", "error|fmu"},
      {"EmptyName", "", 0, &functions, "fmi2Instantiate: Missing instance name.", "error|"},
      {"NullName", nullptr, 1, &functions, "fmi2Instantiate: Missing instance name.", "error|"},
      {"NullFunctions", "fmu", 0, nullptr, nullptr, nullptr},
      {"NullLogger", "fmu", 0, &no_logger, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    instantiate_log().clear();
    EXPECT_EQ(qbx_fmi2Instantiate(row.instance, static_cast<fmi2Type>(row.type), "guid", nullptr,
                                  row.functions, fmi2False, fmi2False),
              nullptr);
    if (row.message == nullptr) {
      EXPECT_TRUE(instantiate_log().empty());
      continue;
    }
    ASSERT_EQ(instantiate_log().size(), 1u);
    EXPECT_EQ(instantiate_log()[0].text, row.message);
    EXPECT_EQ(instantiate_log()[0].category, row.category);
    EXPECT_EQ(instantiate_log()[0].status, fmi2Error);
  }
}

// ---- The next sample time of generated code.

TEST(Fmi2NextSample, WithoutTimeEventsNothingIsWritten) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("Decay")));
  SIM_DATA* data = fmu.instance->data();
  ASSERT_LT(data->model->numberOfTimeEvents, 1);
  // DBL_MAX and, further down, infinity both mean that no sample is pending. In either case the
  // function returns 0 and leaves the output at its starting value of -3.
  data->state->nextSampleEventTime = DBL_MAX;
  double out = -3.0;
  EXPECT_EQ(getNextSampleTimeFMU(data, &out), 0);
  EXPECT_EQ(out, -3.0);
  data->state->nextSampleEventTime = std::numeric_limits<double>::infinity();
  EXPECT_EQ(getNextSampleTimeFMU(data, &out), 0);
  EXPECT_EQ(out, -3.0);
  // A pending sample is answered even without time events.
  data->state->nextSampleEventTime = 0.75;
  EXPECT_EQ(getNextSampleTimeFMU(data, &out), 1);
  EXPECT_EQ(out, 0.75);
}

// Asks for the same sample time twice, with the event stream on and then off: the log line depends
// on the stream, the answer does not.
TEST(Fmi2NextSample, SampleCounterAnswersAndLogs) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("SampleCounter")));
  SIM_DATA* data = fmu.instance->data();
  ASSERT_GE(data->model->numberOfTimeEvents, 1);
  data->state->nextSampleEventTime = 0.2;
  namespace log = quarbel_solvers::qbxlog;
  // The mask is shared logging state, so its old value is kept and put back after each half of the
  // test.
  const std::uint64_t mask = log::mask();
  // Adds the bit of the event stream and leaves the other streams as they were.
  log::set_mask(mask | (std::uint64_t{1} << quarbel_solvers::LOG_EVENTS));
  log::start_capture();
  double out = -3.0;
  EXPECT_EQ(getNextSampleTimeFMU(data, &out), 1);
  // Taken before the mask is restored, so the captured text covers just the one call.
  const std::string logged = log::take_capture();
  log::set_mask(mask);
  EXPECT_EQ(out, 0.2);
  EXPECT_NE(logged.find("Next event time = 0.2"), std::string::npos) << logged;
  // Off the stream nothing is logged, the time is still given.
  log::set_mask(mask & ~(std::uint64_t{1} << quarbel_solvers::LOG_EVENTS));
  log::start_capture();
  // Reset so that the second check cannot pass on the value left by the first call.
  out = -3.0;
  EXPECT_EQ(getNextSampleTimeFMU(data, &out), 1);
  EXPECT_EQ(log::take_capture(), "");
  log::set_mask(mask);
  EXPECT_EQ(out, 0.2);
}

}  // namespace
