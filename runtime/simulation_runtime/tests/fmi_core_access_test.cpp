// The FMU instance core's typed access, lazy evaluation, set checks and refusals, over a decay
// model whose functions count their calls: x' = -k x with x(0) = k from its initial equation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <span>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include "fmi_core_fixture.hpp"
#include "quarbel_simulation_runtime/nls.hpp"
#include "quarbel_testkit/paramdeps_writer.hpp"

#include "classic_runtime/classic_runtime.h"
#include "quarbel_simulation_runtime/model_interface.h"

namespace {

using namespace fmi_core_fixture;
namespace pw = quarbel_testkit::paramdeps_writer;
using w3::GO_ON;
using V = std::vector<std::uint32_t>;

// ---- The counting decay.

struct Counters {
  // Calls that arrive through counting_dae are counted here too, because that callback ends in
  // counting_ode. One DAE evaluation therefore raises both ode and dae by one.
  int ode = 0;
  int init = 0;
  int dae = 0;
  int updates = 0;
  // The first three bytes of the mask passed to the latest parameter update. It stays empty until
  // counting_update has run.
  std::vector<std::uint8_t> mask;
  // The callbacks read these switches at call time, so a test can flip them between calls. Set
  // them after create(), which resets the whole struct.
  bool assert_at_init = false;
  bool nls_failure = false;
  bool assert_in_ode = false;
};
// Global because the callbacks are plain function pointers and carry no test context. Instances
// alive at the same time share it, and a test that does not go through the local create() has to
// reset it itself.
Counters COUNT;

// Reads x from the first real and k from the first real parameter, and writes der(x) to the second
// real. With the default k = 0.5 and x = 0.5 it gives -0.25, the value many tests below expect.
int counting_ode(SIM_DATA* data, THREAD_DATA* td) {
  ++COUNT.ode;
  double* r = data->slots[0]->realValues;
  r[1] = -data->state->realParamValues[0] * r[0];
  // The failure is reported only through this slot. The function still returns 0, so a caller has
  // to look at the slot to notice it.
  if (COUNT.nls_failure) *quarbel_simulation_runtime::nls::failure_slot(data) = 1;
  // As generated code asserts: held while the driver holds assertions, raised otherwise.
  if (COUNT.assert_in_ode) {
    // The derivative is already stored at this point. The held branch sends its message, raises
    // the notice flag and returns normally, so an evaluation with a held assertion still delivers
    // a usable r[1].
    if (data->state->holdAssertsFlag != 0) {
      messageFunction(1, 2, 0, "x left its range", 0, nullptr, FILE_INFO{});
      data->state->assertNoticeFlag = 1;
    } else {
      qbx_assert_simulation(td, FILE_INFO{}, "x left its range");
    }
  }
  return 0;
}
int counting_dae(SIM_DATA* data, THREAD_DATA* td) {
  ++COUNT.dae;
  return counting_ode(data, td);
}
// The count goes up before the assertion is tried, so a failed attempt is counted as well. The
// write to the first real is the initial equation x(0) = k, which is why tests can steer x by
// setting k before initialization ends.
int counting_init(SIM_DATA* data, THREAD_DATA* td) {
  ++COUNT.init;
  if (COUNT.assert_at_init) qbx_assert_simulation(td, FILE_INFO{}, "k must stay below %g", 1.0);
  data->slots[0]->realValues[0] = data->state->realParamValues[0];
  return 0;
}
// The mask arrives untyped and without a length. Three bytes are copied, one for each of the three
// dependency entries in TunableParameterRunsItsBlocks, and the copy lets the test look at them
// after the call has returned.
int counting_update(void*, void*, void* mask) {
  ++COUNT.updates;
  COUNT.mask.assign(static_cast<const std::uint8_t*>(mask),
                    static_cast<const std::uint8_t*>(mask) + 3);
  return 0;
}
// Needs static lifetime because counting_setup stores its address in the instance. Callbacks that
// are not assigned here stay value-initialized.
const CALLBACKS COUNTING_CALLBACKS = [] {
  CALLBACKS cb{};
  cb.functionODE = counting_ode;
  cb.functionDAE = counting_dae;
  cb.functionInitialEquations = counting_init;
  // The field has a generic function type, so the compiler no longer checks the signature.
  // counting_update must keep exactly the parameter list that the caller casts back to.
  cb.parameterUpdateFunction = reinterpret_cast<qbx_generic_fn>(&counting_update);
  return cb;
}();
// Takes the prefix and GUID of the kit's Decay model, so the instance matches the init contents
// that kit::init_contents(decay()) produces for it.
void counting_setup(SIM_DATA* data, THREAD_DATA*) {
  data->callbacks = &COUNTING_CALLBACKS;
  data->model->filePrefix = "Decay";
  data->model->modelGuid = kit::find("Decay").guid;
}

const qbx_kit_model& decay() { return kit::find("Decay"); }
// Everything except the setup function is borrowed from the kit's decay. The counting model thus
// has the same variables and layout and differs only in its callbacks.
const qbx_kit_model COUNTING = {"Decay", decay().guid, counting_setup, decay().threadDataSize,
                                decay().lookup};

// x, der(x) and k of the decay.
struct Vrs {
  std::uint32_t x, der, k;
};
// The indices follow the memory order that counting_ode uses: real 0 is x, real 1 is der(x), and
// real parameter 0 is k.
Vrs vrs(const Fmu& fmu) { return {fmu.real_vr(0), fmu.real_vr(1), fmu.param_vr(0)}; }

// The counters are reset before the instance is made, so they cover whatever creation itself runs.
// A switch such as assert_at_init must be set after this returns.
quarbel::Status create(Fmu& fmu, w3::FmuExtras extras = {}) {
  COUNT = Counters{};
  return fmu.create(COUNTING, std::move(extras), kit::init_contents(decay()));
}

// The lambda returns a value, so it cannot use a fatal ASSERT. A refused read is recorded by
// EXPECT and comes back as NaN, which compares unequal to everything, so the caller's own
// EXPECT_EQ fails too.
double get(Fmu& fmu, std::uint32_t vr) {
  return fmu([&](fmi::Core& c) {
    auto a = c.get_float64(V{vr});
    EXPECT_TRUE(a.ok());
    return a.ok() ? a.value.at(0) : NAN;
  });
}
// The two lists are passed on without comparing their lengths, so CountMismatchWritesNothing can
// send lists that do not match.
std::uint8_t set(Fmu& fmu, V refs, std::vector<double> values) {
  return fmu([&](fmi::Core& c) { return c.set_float64(refs, values); });
}

// ---- Lazy evaluation.

TEST(FmiCoreLazy, InitializationRunsFromTheCurrentOverrides) {
  Fmu fmu;
  ASSERT_TRUE(create(fmu));
  const Vrs v = vrs(fmu);
  ASSERT_EQ(fmu([](fmi::Core& c) { return enter_init(c); }), w3::fmi_types::OK);
  ASSERT_EQ(set(fmu, {v.k}, {2.0}), w3::fmi_types::OK);
  // The initial equation copies k = 2 into x. The count of 1 below shows that entering the mode,
  // writing k and reading x took a single run together, so the initialization waits until a value
  // is needed.
  EXPECT_EQ(get(fmu, v.x), 2.0);
  EXPECT_EQ(COUNT.init, 1);
  ASSERT_EQ(set(fmu, {v.k}, {3.0}), w3::fmi_types::OK);
  EXPECT_EQ(get(fmu, v.x), 3.0);
  // With k = 3 the initial equation gives x = 3, and der(x) = -3 * 3 = -9. The read of x before it
  // already ran the initialization, so this read adds none and the count ends at 2.
  EXPECT_EQ(get(fmu, v.der), -9.0);
  EXPECT_EQ(COUNT.init, 2);
  // One override per variable, with the last value.
  ASSERT_EQ(fmu.s().param_overrides.size(), 1u);
  EXPECT_EQ(fmu.s().param_overrides[0].value, 3.0);
  ASSERT_EQ(fmu([](fmi::Core& c) { return c.exit_initialization_mode(); }), w3::fmi_types::OK);
  // Leaving the mode needs no third run, because nothing was written after the last evaluation.
  EXPECT_EQ(COUNT.init, 2);
  EXPECT_EQ(get(fmu, v.x), 3.0);
}

TEST(FmiCoreLazy, TwoReadsAfterOneWriteEvaluateOnce) {
  Fmu fmu;
  ASSERT_TRUE(create(fmu));
  const Vrs v = vrs(fmu);
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  // k starts at 0.5 and the initial equation copies it into x. This read also settles any
  // evaluation still pending from initialization, so that the count taken next covers only what
  // the write causes.
  EXPECT_EQ(get(fmu, v.x), 0.5);
  const int before = COUNT.ode;
  ASSERT_EQ(set(fmu, {v.x}, {0.8}), w3::fmi_types::OK);
  // -0.5 * 0.8 = -0.4. The derivative is read first so that this read has to evaluate; the read of
  // x that follows must then reuse the result.
  EXPECT_EQ(get(fmu, v.der), -0.4);
  EXPECT_EQ(get(fmu, v.x), 0.8);
  EXPECT_EQ(COUNT.ode, before + 1);
  // Nothing changed: no evaluation.
  EXPECT_EQ(get(fmu, v.der), -0.4);
  EXPECT_EQ(COUNT.ode, before + 1);
}

// A write that fails at its second value keeps the first value and leaves the instance stale,
// so the next read evaluates the model with it.
TEST(FmiCoreLazy, FailedWriteKeepsWhatItWroteAndMarksStale) {
  Fmu fmu;
  ASSERT_TRUE(create(fmu));
  const Vrs v = vrs(fmu);
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  // Leaves the instance up to date before the failing write. If that write did not mark it stale,
  // the last read would still return -0.25 instead of -0.4.
  EXPECT_EQ(get(fmu, v.der), -0.25);
  // The bad reference comes second on purpose: 0.8 is already in x when 999 is refused, and the
  // call still answers Error for the request as a whole.
  EXPECT_EQ(set(fmu, {v.x, 999}, {0.8, 1.0}), w3::fmi_types::Error);
  EXPECT_EQ(host_messages().back().text,
            "fmi3SetFloat64: value reference 999 is not a settable Float64 variable of this FMU");
  EXPECT_EQ(get(fmu, v.x), 0.8);
  EXPECT_EQ(get(fmu, v.der), -0.4);
}

// ---- Typed access.

TEST(FmiCoreAccess, ReadsByClassAndAliasSign) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("BouncingBall")));
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  const std::uint32_t h = fmu.real_vr(0), bounces = fmu.int_vr(0), impact = fmu.bool_vr(0);
  // Aliases of h and of bounces, negated and complemented, appended to the table.
  auto& entries = fmu.core->state_for_setup().vrs.entries;
  // The aliases get the value references from here on, in the order of the target list: h negated,
  // h complemented, bounces negated, bounces complemented, impact negated.
  const std::uint32_t first_alias = static_cast<std::uint32_t>(entries.size());
  for (const std::uint32_t target : {h, h, bounces, bounces, impact}) {
    // Copied by value, since push_back may reallocate the vector and a reference into it would
    // dangle.
    w3::VrEntry e = entries[target];
    e.value_reference = static_cast<std::uint32_t>(entries.size());
    // entries.size() is still the index of the new entry here, so the offset from first_alias runs
    // 0, 1, 2, 3, 4 and the sign alternates 1, 2, 1, 2, 1. Sign 1 negates and sign 2 complements.
    e.alias_sign = (entries.size() - first_alias) % 2 == 0 ? 1 : 2;
    entries.push_back(e);
  }
  // Reads go through a table derived from the entries. Without this call the appended aliases
  // would be missing from it.
  fmu.core->state_for_setup().vrs.rebuild_reads();
  ASSERT_EQ(set(fmu, {h}, {0.25}), w3::fmi_types::OK);
  fmu([&](fmi::Core& c) {
    auto reals = c.get_float64(V{h, first_alias, first_alias + 1});
    EXPECT_TRUE(reals.ok());
    // h is 0.25, its negation is -0.25, and its complement is 1 - 0.25 = 0.75.
    EXPECT_EQ(reals.value, (std::vector<double>{0.25, -0.25, 0.75}));
    EXPECT_EQ(c.set_int32(V{bounces}, std::vector<std::int32_t>{3}), w3::fmi_types::OK);
    auto ints = c.get_int32(V{bounces, first_alias + 2, first_alias + 3, impact});
    EXPECT_TRUE(ints.ok());
    // For integers the complement is logical: bounces = 3 is nonzero, so it gives 0 and not 1 - 3
    // = -2. The last value is the Boolean impact, which reads as 0.
    EXPECT_EQ(ints.value, (std::vector<std::int32_t>{3, -3, 0, 0}));
    // Int32 through get_boolean, Boolean through get_int32.
    auto bools = c.get_boolean(V{bounces, impact, first_alias + 4});
    EXPECT_TRUE(bools.ok());
    // A nonzero integer such as 3 reads as true. The negated alias of a false impact is still 0,
    // hence false.
    EXPECT_EQ(bools.value, (std::vector<bool>{true, false, false}));
    return 0;
  });
  struct Refusal {
    const char* name;
    // Each row's lambda captures nothing and so converts to a plain function pointer. That is why
    // the value reference, known only at run time, is passed as an argument.
    std::uint8_t (*call)(fmi::Core&, std::uint32_t);
    bool real_vr;  // refused for the real h, else for the integer bounces
    const char* text;
  };
  const Refusal rows[] = {
      {"float64_of_int", [](fmi::Core& c, std::uint32_t vr) { return c.get_float64(V{vr}).status; },
       false, "fmi3GetFloat64: value reference {} is not a Float64 variable of this FMU"},
      {"int32_of_real", [](fmi::Core& c, std::uint32_t vr) { return c.get_int32(V{vr}).status; },
       true, "fmi3GetInt32: value reference {} is not an Int32 variable of this FMU"},
      {"boolean_of_real", [](fmi::Core& c, std::uint32_t vr) { return c.get_boolean(V{vr}).status; },
       true, "fmi3GetBoolean: value reference {} is not a Boolean variable of this FMU"},
      {"string_of_real", [](fmi::Core& c, std::uint32_t vr) { return c.get_string(V{vr}).status; },
       true, "fmi3GetString: value reference {} is not a String variable of this FMU"},
      {"set_int32_of_real",
       [](fmi::Core& c, std::uint32_t vr) {
         return c.set_int32(V{vr}, std::vector<std::int32_t>{1});
       },
       true, "fmi3SetInt32: value reference {} is not a settable Int32 variable of this FMU"},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint32_t vr = row.real_vr ? h : bounces;
    host_messages().clear();
    EXPECT_EQ(fmu([&](fmi::Core& c) { return row.call(c, vr); }), w3::fmi_types::Error);
    std::string text = row.text;
    // The rows are written before the value reference is known, so its number replaces the {}
    // placeholder here. The size check that follows is fatal because the next line indexes the
    // first message.
    text.replace(text.find("{}"), 2, std::to_string(vr));
    ASSERT_EQ(host_messages().size(), 1u);
    EXPECT_EQ(host_messages()[0].text, text);
  }
  // Writes through an alias are refused.
  struct AliasWrite {
    const char* name;
    std::uint32_t vr;
    std::uint8_t (*call)(fmi::Core&, std::uint32_t);
    // Holds the whole expected message, with {} where the value reference goes.
    const char* kind;
  };
  const AliasWrite writes[] = {
      {"float64", first_alias,
       [](fmi::Core& c, std::uint32_t vr) { return c.set_float64(V{vr}, std::vector<double>{1}); },
       "fmi3SetFloat64: value reference {} is not a settable Float64 variable of this FMU"},
      {"int32", first_alias + 2,
       [](fmi::Core& c, std::uint32_t vr) {
         return c.set_int32(V{vr}, std::vector<std::int32_t>{1});
       },
       "fmi3SetInt32: value reference {} is not a settable Int32 variable of this FMU"},
      {"boolean", first_alias + 4,
       [](fmi::Core& c, std::uint32_t vr) { return c.set_boolean(V{vr}, std::array<bool, 1>{true}); },
       "fmi3SetBoolean: value reference {} is not a settable Boolean variable of this FMU"},
  };
  for (const AliasWrite& row : writes) {
    SCOPED_TRACE(row.name);
    host_messages().clear();
    EXPECT_EQ(fmu([&](fmi::Core& c) { return row.call(c, row.vr); }), w3::fmi_types::Error);
    std::string text = row.kind;
    text.replace(text.find("{}"), 2, std::to_string(row.vr));
    ASSERT_EQ(host_messages().size(), 1u);
    EXPECT_EQ(host_messages()[0].text, text);
  }
  // The refused writes tried to put 1 through an alias of h. The old 0.25 shows that nothing
  // reached the variable behind the alias.
  EXPECT_EQ(get(fmu, h), 0.25);
}

TEST(FmiCoreAccess, CountMismatchWritesNothing) {
  Fmu fmu;
  ASSERT_TRUE(create(fmu));
  const Vrs v = vrs(fmu);
  ASSERT_EQ(fmu([](fmi::Core& c) { return enter_init(c); }), w3::fmi_types::OK);
  host_messages().clear();
  EXPECT_EQ(set(fmu, {v.k}, {2.0, 3.0}), w3::fmi_types::Error);
  ASSERT_EQ(host_messages().size(), 1u);
  EXPECT_EQ(host_messages()[0].text, "fmi3SetFloat64: 2 values for 1 value references");
  // The counts are compared before any value is stored, so not even the first value, 2.0, becomes
  // an override, and k keeps its start value.
  EXPECT_TRUE(fmu.s().param_overrides.empty());
  EXPECT_EQ(get(fmu, v.k), 0.5);
  host_messages().clear();
  // An empty request is not a shortcut to success: one value for no references is still a
  // mismatch.
  EXPECT_EQ(fmu([&](fmi::Core& c) {
              return c.set_boolean(V{}, std::array<bool, 1>{true});
            }),
            w3::fmi_types::Error);
  EXPECT_EQ(host_messages().at(0).text, "fmi3SetBoolean: 1 values for 0 value references");
}

// A string set in Initialization Mode is in its slot after the initialization, and a string
// written after it is read back.
TEST(FmiCoreAccess, StringsThroughInitialization) {
  auto contents = kit::init_contents(decay());
  quarbel_testkit::init_writer::Variable label =
      quarbel_testkit::init_writer::variable("label", quarbel_testkit::init_writer::S_ALG);
  label.start = {{std::string("at start")}};
  contents.variables.push_back(label);
  // The counts are derived from the list of variables, so they have to be set again after label is
  // appended.
  quarbel_testkit::init_writer::set_counts_from_contents(contents);
  Fmu fmu;
  // This test creates its instance with its own contents and so bypasses the local create(), which
  // would otherwise reset the counters.
  COUNT = Counters{};
  ASSERT_TRUE(fmu.create(COUNTING, {}, contents));
  // Looks up the value reference by the layout offset of the first string variable. label is that
  // variable as long as the decay itself has no strings. The check below rejects 0xFFFFFFFF, the
  // answer for an offset without a reference.
  const std::uint32_t vr = fmu.vr_at(fmu.layout().string_var_off);
  ASSERT_NE(vr, 0xFFFFFFFFu);
  auto read = [&] {
    return fmu([&](fmi::Core& c) {
      auto a = c.get_string(V{vr});
      EXPECT_TRUE(a.ok());
      return a.ok() ? a.value.at(0) : std::string("?");
    });
  };
  EXPECT_EQ(read(), "at start");
  ASSERT_EQ(fmu([](fmi::Core& c) { return enter_init(c); }), w3::fmi_types::OK);
  const std::string set_text[] = {"set in initialization"};
  ASSERT_EQ(fmu([&](fmi::Core& c) { return c.set_string(V{vr}, set_text); }), w3::fmi_types::OK);
  // This read runs the initialization, as the count below shows, and the text survives it instead
  // of falling back to the start text.
  EXPECT_EQ(read(), "set in initialization");
  EXPECT_EQ(COUNT.init, 1);
  ASSERT_EQ(fmu([](fmi::Core& c) { return c.exit_initialization_mode(); }), w3::fmi_types::OK);
  EXPECT_EQ(read(), "set in initialization");
  const std::string later[] = {"later"};
  ASSERT_EQ(fmu([&](fmi::Core& c) { return c.set_string(V{vr}, later); }), w3::fmi_types::OK);
  // After initialization a different text counts as a changed input, just as a changed number
  // does.
  EXPECT_EQ(fmu.s().inputs_changed, 1);
  EXPECT_EQ(read(), "later");
}

TEST(FmiCoreAccess, ArrayReadAsItsElements) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("SizedArray")));
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  const std::uint32_t x = fmu.real_vr(0);
  auto a = fmu([&](fmi::Core& c) { return c.get_float64(V{x}); });
  ASSERT_TRUE(a.ok());
  // One value reference yields three values here, so the length of an answer need not equal the
  // number of references asked for.
  EXPECT_EQ(a.value, (std::vector<double>{1.0, 1.0, 1.0}));
}

// ---- Read requests, answered whole or refused whole, against model memory read directly.

// The value at an entry as model memory holds it, alias sign applied.
double memory_value(Fmu& fmu, const w3::VrEntry& e) {
  // Goes to the engine's memory without using the core's getters, which makes it an independent
  // reference for them. It evaluates nothing, so a caller must first bring the instance up to date
  // through the core.
  auto& memory = fmu.core->state_for_setup().engine->memory();
  // Entry addresses are relative to the instance's base.
  const std::uint32_t address = fmu.s().base + e.address;
  double v = 0.0;
  // The lowest bit of real marks an 8-byte double; anything else is read as a 4-byte integer,
  // Booleans included. A complemented real gives 1 - v, so 0.25 becomes 0.75, while a complemented
  // integer gives 1 for zero and 0 otherwise.
  if ((e.real & 1) != 0) {
    if (!memory.read(address, std::as_writable_bytes(std::span(&v, 1)))) v = 0.0;
    return e.alias_sign == 1 ? -v : e.alias_sign == 2 ? 1.0 - v : v;
  }
  std::int32_t i = 0;
  if (!memory.read(address, std::as_writable_bytes(std::span(&i, 1)))) i = 0;
  return e.alias_sign == 1 ? -i : e.alias_sign == 2 ? (i == 0 ? 1 : 0) : i;
}

// The bouncing ball's variables, its aliases appended to the table, an empty entry and a value
// reference far outside the table.
enum Sym {
  // The enumerators index vr_of in the test below, so their order must match the order in which
  // that vector is filled.
  HEIGHT, SPEED, GRAVITY, RESTITUTION, BOUNCES, IMPACT,
  HEIGHT_NEGATED, HEIGHT_COMPLEMENTED, BOUNCES_NEGATED, EMPTY, OUTSIDE
};
enum class Getter { Float64, Int32, Boolean };

struct ReadCase {
  const char* name;
  Getter getter;
  std::vector<Sym> request;
  int refused = -1;  // the position of the value reference the refusal names; -1: answered
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name. Without it
// a failure would show the parameter as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadRequests : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadRequests, AnsweredOrRefusedWhole) {
  const ReadCase& c = GetParam();
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("BouncingBall")));
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  // Height and bounces get nonzero values so that a negated alias differs from its target. With
  // zero, a getter that ignored the sign would still pass.
  ASSERT_EQ(set(fmu, {fmu.real_vr(0)}, {0.25}), w3::fmi_types::OK);
  ASSERT_EQ(fmu([&](fmi::Core& core) {
              return core.set_int32(V{fmu.int_vr(0)}, std::vector<std::int32_t>{3});
            }),
            w3::fmi_types::OK);
  (void)get(fmu, fmu.real_vr(0));  // nothing stale from here on
  w3::Vrs& table = fmu.core->state_for_setup().vrs;
  // Appends a signed copy of a table entry and returns its value reference, which is simply its
  // index. The entry is copied before push_back because the vector may move.
  const auto alias = [&](std::uint32_t target, std::uint8_t sign) {
    w3::VrEntry e = table.entries.at(target);
    e.value_reference = static_cast<std::uint32_t>(table.entries.size());
    e.alias_sign = sign;
    table.entries.push_back(e);
    return e.value_reference;
  };
  std::vector<std::uint32_t> vr_of = {fmu.real_vr(0), fmu.real_vr(1), fmu.param_vr(0),
                                      fmu.param_vr(1), fmu.int_vr(0),  fmu.bool_vr(0)};
  vr_of.push_back(alias(vr_of[HEIGHT], 1));
  vr_of.push_back(alias(vr_of[HEIGHT], 2));
  vr_of.push_back(alias(vr_of[BOUNCES], 1));
  // The reference is taken before emplace_back adds the entry, so EMPTY lies inside the table but
  // points at a default-constructed entry. OUTSIDE lies beyond the end, so the two cover different
  // reasons for a refusal.
  vr_of.push_back(static_cast<std::uint32_t>(table.entries.size()));
  table.entries.emplace_back();
  vr_of.push_back(0xFFFFFFF0u);
  table.rebuild_reads();
  // The DAE-mode reference is answered by get_boolean even without a table entry. OUTSIDE has to
  // differ from it to count as unknown.
  ASSERT_NE(fmu.s().dae_mode_vr, vr_of[OUTSIDE]);

  V request;
  for (const Sym sym : c.request) request.push_back(vr_of[sym]);
  host_messages().clear();
  const auto [status, values] = fmu([&](fmi::Core& core) {
    // The getters return vectors of different types, and a lambda with several return statements
    // needs one type. Every int32 and bool fits in a double exactly, so the comparison loses
    // nothing.
    const auto as_doubles = [](const auto& answer) {
      return std::pair(answer.status,
                       std::vector<double>(answer.value.begin(), answer.value.end()));
    };
    switch (c.getter) {
      case Getter::Float64:
        return as_doubles(core.get_float64(request));
      case Getter::Int32:
        return as_doubles(core.get_int32(request));
      default:
        return as_doubles(core.get_boolean(request));
    }
  });
  if (c.refused >= 0) {
    EXPECT_EQ(status, w3::fmi_types::Error);
    // Values found before the bad reference are dropped too. For {HEIGHT, IMPACT, OUTSIDE} the
    // answer is empty, and the single message names IMPACT at position 1, not OUTSIDE after it.
    EXPECT_TRUE(values.empty());
    std::string text =
        c.getter == Getter::Float64
            ? "fmi3GetFloat64: value reference {} is not a Float64 variable of this FMU"
        : c.getter == Getter::Int32
            ? "fmi3GetInt32: value reference {} is not an Int32 variable of this FMU"
            : "fmi3GetBoolean: value reference {} is not a Boolean variable of this FMU";
    text.replace(text.find("{}"), 2, std::to_string(request.at(c.refused)));
    ASSERT_EQ(host_messages().size(), 1u);
    EXPECT_EQ(host_messages()[0].text, text);
    return;
  }
  EXPECT_EQ(status, GO_ON);
  EXPECT_TRUE(host_messages().empty());
  std::vector<double> truth;
  for (const std::uint32_t vr : request) {
    const double v = memory_value(fmu, table.entries.at(vr));
    // get_boolean reduces any nonzero integer to true, so the negated bounces of -3 must be
    // expected as 1.
    truth.push_back(c.getter == Getter::Boolean ? (v != 0.0 ? 1.0 : 0.0) : v);
  }
  EXPECT_EQ(values, truth);
  // A fixed number as a second check: comparing with memory alone would also pass if the earlier
  // write had stored something else.
  if (c.getter == Getter::Float64 && !c.request.empty() && c.request[0] == HEIGHT) {
    EXPECT_EQ(values[0], 0.25);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReadRequests,
    testing::Values(
        ReadCase{"Float64Plain", Getter::Float64, {HEIGHT, SPEED, GRAVITY, RESTITUTION}},
        ReadCase{"Float64Repeated", Getter::Float64, {GRAVITY, HEIGHT, GRAVITY, GRAVITY}},
        ReadCase{"Float64Nothing", Getter::Float64, {}},
        ReadCase{"Float64Aliases", Getter::Float64,
                 {HEIGHT, HEIGHT_NEGATED, SPEED, HEIGHT_COMPLEMENTED}},
        ReadCase{"Float64IntegerLast", Getter::Float64, {HEIGHT, SPEED, BOUNCES}, 2},
        ReadCase{"Float64OutsideFirst", Getter::Float64, {OUTSIDE, HEIGHT}, 0},
        ReadCase{"Float64EmptyEntryBetween", Getter::Float64, {HEIGHT, EMPTY, SPEED}, 1},
        ReadCase{"Float64FirstOfTwoRefusals", Getter::Float64, {HEIGHT, IMPACT, OUTSIDE}, 1},
        ReadCase{"Float64AliasThenRefusal", Getter::Float64, {HEIGHT_NEGATED, BOUNCES}, 1},
        ReadCase{"Int32Plain", Getter::Int32, {BOUNCES, IMPACT, BOUNCES}},
        ReadCase{"Int32Aliases", Getter::Int32, {BOUNCES_NEGATED, BOUNCES}},
        ReadCase{"Int32RealRefused", Getter::Int32, {BOUNCES, HEIGHT}, 1},
        ReadCase{"BooleanPlain", Getter::Boolean, {IMPACT, BOUNCES}},
        ReadCase{"BooleanAliases", Getter::Boolean, {BOUNCES_NEGATED, IMPACT}},
        ReadCase{"BooleanRealRefused", Getter::Boolean, {IMPACT, GRAVITY}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Arrays among scalars: each array's elements in place, in request order.
TEST(FmiCoreAccess, ArraysAmongScalarsKeepTheirOrder) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("SizedArray")));
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  // x fills three slots, real 0 to 2, so its derivative array starts at real 3.
  const std::uint32_t x = fmu.real_vr(0), der = fmu.real_vr(3);
  const auto& entries = fmu.s().vrs.entries;
  ASSERT_EQ(entries.at(x).length, 3u);
  ASSERT_EQ(entries.at(der).length, 3u);
  ASSERT_EQ(fmu([](fmi::Core& c) { return c.set_time(0.5); }), w3::fmi_types::OK);
  // The arrays stand on both sides of a single element, giving 3 + 1 + 3 = 7 values. x + 1
  // addresses the second element alone, while x stands for the whole array.
  auto a = fmu([&](fmi::Core& c) { return c.get_float64(V{der, x + 1, x}); });
  ASSERT_TRUE(a.ok());
  std::vector<double> truth;
  // Memory is compared only after the request, because the request is what brings the values up to
  // date at the new time.
  for (const std::uint32_t vr : {der, der + 1, der + 2, x + 1, x, x + 1, x + 2}) {
    truth.push_back(memory_value(fmu, entries.at(vr)));
  }
  EXPECT_EQ(a.value, truth);
  EXPECT_EQ(a.value.size(), 7u);
}

// The DAE-mode value reference answers get_boolean with the DAE-mode flag also where the table
// has an entry for it; get_int32 reads that entry.
TEST(FmiCoreAccess, DaeModeReferenceInsideTheTable) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("BouncingBall")));
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  const std::uint32_t impact = fmu.bool_vr(0), bounces = fmu.int_vr(0);
  (void)get(fmu, fmu.real_vr(0));
  fmi::CoreState& s = fmu.core->state_for_setup();
  // Points the DAE-mode reference at the existing entry of impact, whose stored value is 0, and
  // sets the flag to 1. The two getters can then be told apart: get_boolean must answer the flag,
  // get_int32 the stored 0.
  s.dae_mode_vr = impact;
  s.dae_mode = 1;
  EXPECT_EQ(fmu([&](fmi::Core& c) { return c.get_boolean(V{bounces, impact}).value; }),
            (std::vector<bool>{false, true}));
  EXPECT_EQ(fmu([&](fmi::Core& c) { return c.get_int32(V{impact}).value; }),
            (std::vector<std::int32_t>{0}));
}

// The DAE-mode value reference answers with the DAE-mode flag and is set only in Configuration
// Mode.
TEST(FmiCoreAccess, DaeModeParameter) {
  Fmu fmu;
  ASSERT_TRUE(create(fmu));
  fmi::CoreState& s = fmu.core->state_for_setup();
  // Placed past the end of the table, so that no entry can answer for it.
  s.dae_mode_vr = static_cast<std::uint32_t>(s.vrs.entries.size()) + 7;
  const std::uint32_t dae = s.dae_mode_vr;
  host_messages().clear();
  EXPECT_EQ(fmu([&](fmi::Core& c) { return c.set_boolean(V{dae}, std::array<bool, 1>{true}); }),
            w3::fmi_types::Error);
  ASSERT_EQ(host_messages().size(), 1u);
  EXPECT_EQ(host_messages()[0].text,
            "fmi-ls-dae: the DAE-mode parameter can only be set in Configuration Mode");
  // Still false, so the refused write did not touch the flag.
  EXPECT_EQ(fmu([&](fmi::Core& c) { return c.get_boolean(V{dae}).value; }),
            (std::vector<bool>{false}));
  s.configuration_mode = 1;
  EXPECT_EQ(fmu([&](fmi::Core& c) { return c.set_boolean(V{dae}, std::array<bool, 1>{true}); }),
            w3::fmi_types::OK);
  EXPECT_EQ(fmu([&](fmi::Core& c) { return c.get_boolean(V{dae}).value; }),
            (std::vector<bool>{true}));
}

// An input set after initialization to the value it holds runs no event update at the next
// step; a different value runs one.
TEST(FmiCoreAccess, OnlyChangedInputsAskForAnEventUpdate) {
  Fmu fmu;
  ASSERT_TRUE(create(fmu));
  const Vrs v = vrs(fmu);
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  ASSERT_TRUE(fmu([](fmi::Core& c) { return c.do_step(0.0, 0.1); }).ok());
  // k already holds 0.5, so this write is accepted but leaves inputs_changed at 0.
  ASSERT_EQ(set(fmu, {v.k}, {0.5}), w3::fmi_types::OK);
  EXPECT_EQ(fmu.s().inputs_changed, 0);
  int dae = COUNT.dae;
  ASSERT_TRUE(fmu([](fmi::Core& c) { return c.do_step(0.1, 0.1); }).ok());
  // The evaluations of one step without an event update, used as the baseline. How many a step
  // needs is up to the integrator, so the later check asks only for more than this and not for an
  // exact number.
  const int plain_step = COUNT.dae - dae;
  ASSERT_EQ(set(fmu, {v.k}, {0.75}), w3::fmi_types::OK);
  EXPECT_EQ(fmu.s().inputs_changed, 1);
  dae = COUNT.dae;
  ASSERT_TRUE(fmu([](fmi::Core& c) { return c.do_step(0.2, 0.1); }).ok());
  EXPECT_GT(COUNT.dae - dae, plain_step);
  // The step consumes the request, so the same change does not ask for a second event update.
  EXPECT_EQ(fmu.s().inputs_changed, 0);
}

// ---- Set checks.

// The slot of the decay's parameter k: two reals before it.
constexpr std::uint64_t K_SLOT = pw::slot(2, pw::REAL);

struct Mode {
  const char* name;
  w3::Phase phase;
  std::uint8_t continuous_time, cs_step_flag, event_mode;
};

// The answers of the mode table for the bit byte of a variable that is not a state.
bool allowed(const Mode& m, std::uint8_t bits) {
  // Restates the expected rules apart from the core's own check. Bits 2 alone permit a set only
  // while instantiated; 4 | 8 permits it in each mode of the table; 16 alone permits it only when
  // running outside Continuous-Time Mode, with step flag 0 or in Event Mode.
  switch (m.phase) {
    case w3::Phase::Instantiated: return (bits & (1 | 2 | 4)) != 0;
    case w3::Phase::Initializing: return (bits & (1 | 4)) != 0;
    default: break;
  }
  // Both bits are needed here. Bit 4 alone is enough before the run and in Event Mode, but is
  // refused in Continuous-Time Mode and in step mode with a nonzero step flag.
  const bool input = (bits & 4) != 0 && (bits & 8) != 0;
  // Tested before the step flag. In Continuous-Time Mode the flag is 0 in the table, and the next
  // line would wrongly let bits 4 or 16 through.
  if (m.continuous_time) return input;
  if (m.cs_step_flag == 0 || m.event_mode) return (bits & (4 | 16)) != 0;
  return input;
}

TEST(FmiCoreCheckSet, ModeTable) {
  const Mode modes[] = {
      {"instantiated", w3::Phase::Instantiated, 0, 0, 0},
      {"initializing", w3::Phase::Initializing, 0, 0, 0},
      {"continuous_time", w3::Phase::Running, 1, 0, 0},
      {"event_mode_me", w3::Phase::Running, 0, 0, 1},
      {"cs_flag0_step_mode", w3::Phase::Running, 0, 0, 0},
      {"cs_flag1_event_mode", w3::Phase::Running, 0, 1, 1},
      {"cs_flag1_step_mode", w3::Phase::Running, 0, 1, 0},
      {"cs_flag2_step_mode", w3::Phase::Running, 0, 2, 0},
  };
  // Runs through each combination of the five bits. The dependency data is handed over at
  // creation, so every combination needs its own instance, and the modes are then tried in turn on
  // that one.
  for (unsigned bits = 0; bits < 32; ++bits) {
    pw::Contents c;
    c.entries.push_back({1, {K_SLOT}, {}});
    c.properties.push_back({K_SLOT, static_cast<std::uint8_t>(bits)});
    Fmu fmu;
    ASSERT_TRUE(create(fmu, w3::FmuExtras{"", pw::write(c), {}}));
    const std::uint32_t k = fmu.param_vr(0), x = fmu.real_vr(0);
    const std::uint32_t k_address = fmu.layout().real_param_off;
    for (const Mode& m : modes) {
      SCOPED_TRACE(std::string(m.name) + " bits " + std::to_string(bits));
      fmi::CoreState& s = fmu.core->state_for_setup();
      // The mode is forced by writing the state fields instead of making the transitions.
      // check_set is then called alone and writes no value, so one mode's answer does not affect
      // the next.
      s.phase = m.phase;
      s.continuous_time = m.continuous_time;
      s.cs_step_flag = m.cs_step_flag;
      s.event_mode = m.event_mode;
      host_messages().clear();
      const std::uint8_t answer = fmu.core->with_state(
          [&](fmi::CoreState& st) { return st.check_set("fmi3SetFloat64", k, k_address); });
      const bool expected = allowed(m, static_cast<std::uint8_t>(bits));
      EXPECT_EQ(answer == GO_ON, expected);
      if (!expected) {
        ASSERT_EQ(host_messages().size(), 1u);
        EXPECT_EQ(host_messages()[0].text,
                  "fmi3SetFloat64: value reference " + std::to_string(k) +
                      " is not a variable that can be set now of this FMU");
      }
      // A state may be set in Continuous-Time Mode whatever its bits (x has none).
      if (m.continuous_time) {
        // The data gives properties to k only. x is accepted here because it is a state, not
        // because of its bits.
        EXPECT_EQ(fmu.core->with_state([&](fmi::CoreState& st) {
                    return st.check_set("fmi3SetFloat64", x, fmu.layout().real_off);
                  }),
                  GO_ON);
      }
      // Undoes the forced phase, so that the instance is not destroyed in a phase it did not
      // really enter.
      s.phase = w3::Phase::Instantiated;
    }
  }
}

TEST(FmiCoreCheckSet, WithoutDependencyDataEverySetIsAllowed) {
  Fmu fmu;
  ASSERT_TRUE(create(fmu));
  const std::uint32_t k = fmu.param_vr(0);
  for (const w3::Phase phase : {w3::Phase::Instantiated, w3::Phase::Initializing,
                                w3::Phase::Running}) {
    fmu.core->state_for_setup().phase = phase;
    // With no properties to consult there is nothing to refuse by, so the answer does not depend
    // on the phase.
    EXPECT_EQ(fmu.core->with_state([&](fmi::CoreState& st) {
                return st.check_set("fmi3SetFloat64", k, fmu.layout().real_param_off);
              }),
              GO_ON);
  }
}

// A tunable parameter set after initialization re-runs the blocks that depend on it and their
// dependants, in one masked call.
TEST(FmiCoreCheckSet, TunableParameterRunsItsBlocks) {
  const std::uint64_t other = pw::slot(3, pw::REAL);
  pw::Contents c;
  // A chain of blocks: the first depends on k and feeds other, the second depends on other, and
  // the third depends only on x. A change of k must therefore reach blocks one and two and leave
  // out the third, which is the mask {1, 1, 0} below.
  c.entries.push_back({1, {K_SLOT}, {other}});
  c.entries.push_back({1, {other}, {}});
  c.entries.push_back({1, {pw::slot(0, pw::REAL)}, {}});
  c.properties.push_back({K_SLOT, pw::TUNABLE});
  Fmu fmu;
  ASSERT_TRUE(create(fmu, w3::FmuExtras{"", pw::write(c), {}}));
  const Vrs v = vrs(fmu);
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  EXPECT_EQ(COUNT.updates, 0);
  ASSERT_EQ(set(fmu, {v.k}, {2.0}), w3::fmi_types::OK);
  // k is now 2 but x keeps 0.5, since a change after initialization does not run the initial
  // equation again: -2 * 0.5 = -1. The read comes before the count is checked, so a deferred
  // update has run by then.
  EXPECT_EQ(get(fmu, v.der), -1.0);
  EXPECT_EQ(COUNT.updates, 1);
  EXPECT_EQ(COUNT.mask, (std::vector<std::uint8_t>{1, 1, 0}));
  // x carries no bits: refused after initialization.
  host_messages().clear();
  EXPECT_EQ(set(fmu, {v.x}, {1.0}), w3::fmi_types::Error);
  EXPECT_EQ(host_messages().at(0).text, "fmi3SetFloat64: value reference " +
                                            std::to_string(v.x) +
                                            " is not a variable that can be set now of this FMU");
}

// ---- Errors.

TEST(FmiCoreErrors, EverythingRefusedAfterAFailedInitialization) {
  Fmu fmu;
  ASSERT_TRUE(create(fmu));
  COUNT.assert_at_init = true;
  const Vrs v = vrs(fmu);
  // Entering the mode succeeds because the initial equations have not run yet. The assertion comes
  // up only when leaving the mode forces them to run.
  ASSERT_EQ(fmu([](fmi::Core& c) { return enter_init(c); }), w3::fmi_types::OK);
  EXPECT_EQ(fmu([](fmi::Core& c) { return c.exit_initialization_mode(); }), w3::fmi_types::Error);
  EXPECT_EQ(fmu.s().phase, w3::Phase::Failed);
  struct Row {
    // Not just a trace label: it is the exact prefix of the expected refusal message, so its
    // spelling matters.
    const char* name;
    std::uint8_t (*call)(fmi::Core&);
  };
  const Row rows[] = {
      {"EnterEventMode", [](fmi::Core& c) { return c.enter_event_mode(); }},
      {"EnterContinuousTimeMode", [](fmi::Core& c) { return c.enter_continuous_time_mode(); }},
      {"EnterInitializationMode", [](fmi::Core& c) { return enter_init(c); }},
      {"SetContinuousStates",
       [](fmi::Core& c) { return c.set_continuous_states(std::vector<double>{1.0}); }},
      {"UpdateDiscreteStates", [](fmi::Core& c) { return c.update_discrete_states().status; }},
      {"CompletedIntegratorStep",
       [](fmi::Core& c) { return c.completed_integrator_step().status; }},
      {"SetTime", [](fmi::Core& c) { return c.set_time(1.0); }},
      {"DoStep", [](fmi::Core& c) { return c.do_step(0.0, 0.1).status; }},
      {"Terminate", [](fmi::Core& c) { return c.terminate(); }},
      {"fmi3SetFloat64",
       [](fmi::Core& c) { return c.set_float64(V{0}, std::vector<double>{1.0}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host_messages().clear();
    EXPECT_EQ(fmu([&](fmi::Core& c) { return row.call(c); }), w3::fmi_types::Error);
    ASSERT_EQ(host_messages().size(), 1u);
    EXPECT_EQ(host_messages()[0].text, std::string(row.name) + ": not allowed after an error");
  }
  host_messages().clear();
  // Reading is still answered in the failed phase, unlike the calls above. Only finiteness is
  // checked, because after a failed initialization x has no value the test could rely on.
  EXPECT_TRUE(std::isfinite(get(fmu, v.x)));
  auto z = fmu([](fmi::Core& c) { return c.get_event_indicators(); });
  EXPECT_EQ(z.status, GO_ON);
  EXPECT_TRUE(z.value.empty());
  EXPECT_TRUE(host_messages().empty());
}

// A nonlinear-solver failure during an evaluation: Discard in Continuous-Time Mode, Error in
// Event Mode, nothing sent.
TEST(FmiCoreErrors, SolverFailureDuringEvaluation) {
  Fmu fmu;
  ASSERT_TRUE(create(fmu));
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  // Switched on after initialize(), which would otherwise meet the failure itself. It stays on for
  // both rows, which share the one instance.
  COUNT.nls_failure = true;
  host_messages().clear();
  struct Row {
    const char* name;
    bool continuous;
    std::uint8_t expected;
  };
  for (const Row& row : {Row{"continuous_time", true, w3::fmi_types::Discard},
                         Row{"event_mode", false, w3::fmi_types::Error}}) {
    SCOPED_TRACE(row.name);
    auto a = fmu([&](fmi::Core& c) {
      EXPECT_EQ(row.continuous ? c.enter_continuous_time_mode() : c.enter_event_mode(),
                w3::fmi_types::OK);
      // The new time makes the results stale, so the request for derivatives really evaluates the
      // model and meets the failure.
      EXPECT_EQ(c.set_time(0.5), w3::fmi_types::OK);
      return c.get_continuous_state_derivatives();
    });
    EXPECT_EQ(a.status, row.expected);
  }
  EXPECT_TRUE(host_messages().empty());
}

// An assertion during a continuous-time evaluation is held: no status, and the next completed
// integrator step asks for Event Mode.
TEST(FmiCoreErrors, AssertionInContinuousTimeIsHeld) {
  Fmu fmu;
  ASSERT_TRUE(create(fmu));
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  ASSERT_EQ(fmu([](fmi::Core& c) { return c.enter_continuous_time_mode(); }), w3::fmi_types::OK);
  // In this mode the core holds assertions, so counting_ode takes its message branch. The
  // derivatives are delivered, and only assert_pending remembers what happened.
  COUNT.assert_in_ode = true;
  auto dx = fmu([](fmi::Core& c) {
    EXPECT_EQ(c.set_time(0.1), w3::fmi_types::OK);
    return c.get_continuous_state_derivatives();
  });
  EXPECT_EQ(dx.status, GO_ON);
  EXPECT_EQ(fmu.s().assert_pending, 1);
  // Cleared before the step is completed, so that the request for Event Mode can come only from
  // the assertion already held.
  COUNT.assert_in_ode = false;
  auto end = fmu([](fmi::Core& c) { return c.completed_integrator_step(); });
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end.value.enter_event_mode);
  EXPECT_FALSE(end.value.terminate_simulation);
  // Reported once.
  auto next = fmu([](fmi::Core& c) { return c.completed_integrator_step(); });
  ASSERT_TRUE(next.ok());
  // The first completed step used up the pending assertion, so the second one asks for nothing.
  EXPECT_FALSE(next.value.enter_event_mode);
}

// set_continuous_states with the wrong number of values: Error, nothing sent, nothing changed.
TEST(FmiCoreErrors, WrongStateCount) {
  Fmu fmu;
  ASSERT_TRUE(create(fmu));
  const Vrs v = vrs(fmu);
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  // Reading the derivative leaves the instance up to date, which gives the later check that stale
  // is 0 its meaning.
  EXPECT_EQ(get(fmu, v.der), -0.25);
  host_messages().clear();
  // The decay has one state, so this tries one value too few and one too many.
  for (const std::vector<double>& values : {std::vector<double>{}, std::vector<double>{1, 2}}) {
    EXPECT_EQ(fmu([&](fmi::Core& c) { return c.set_continuous_states(values); }),
              w3::fmi_types::Error);
  }
  EXPECT_TRUE(host_messages().empty());
  EXPECT_EQ(fmu.s().stale, 0);
  EXPECT_EQ(get(fmu, v.x), 0.5);
}

// A call that finds the borrow held is refused and leaves the state as it was.
TEST(FmiCoreErrors, ReentrantCallRefused) {
  Fmu fmu;
  ASSERT_TRUE(create(fmu));
  fmu([&](fmi::Core& c) {
    // with_state holds the borrow while its function runs, so both calls made inside it meet an
    // instance that is in use.
    return c.with_state([&](fmi::CoreState& s) -> std::uint8_t {
      EXPECT_EQ(c.enter_initialization_mode(false, 0, 0, false, 0), w3::fmi_types::Error);
      EXPECT_EQ(c.get_float64(V{0}).status, w3::fmi_types::Error);
      EXPECT_EQ(s.phase, w3::Phase::Instantiated);
      return 0;
    });
  });
  // The same call succeeds once the borrow is released, so the refusals neither kept it held nor
  // changed the phase.
  EXPECT_EQ(fmu([](fmi::Core& c) { return enter_init(c); }), w3::fmi_types::OK);
}

TEST(FmiCoreErrors, DirectionalDerivativeRefusals) {
  Fmu fmu;
  ASSERT_TRUE(create(fmu));
  const Vrs v = vrs(fmu);
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  host_messages().clear();
  struct Row {
    const char* name;
    V unknowns, knowns;
    std::vector<double> seed;
  };
  // The first four rows each break a rule about the arguments: two seeds for one known, a
  // parameter or a state as unknown, a derivative as known. The last row is well formed and is
  // refused because the model offers no Jacobian.
  const Row rows[] = {
      {"seed_count", {v.der}, {v.x}, {1.0, 2.0}},
      {"parameter_unknown", {v.k}, {v.x}, {1.0}},
      {"state_unknown", {v.x}, {v.x}, {1.0}},
      {"derivative_known", {v.der}, {v.der}, {1.0}},
      {"no_jacobian", {v.der}, {v.x}, {1.0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = fmu([&](fmi::Core& c) {
      return c.get_directional_derivative(row.unknowns, row.knowns, row.seed);
    });
    EXPECT_EQ(a.status, w3::fmi_types::Error);
  }
  EXPECT_TRUE(host_messages().empty());
}

TEST(FmiCoreErrors, OutputDerivativeOrders) {
  Fmu fmu;
  ASSERT_TRUE(create(fmu));
  const Vrs v = vrs(fmu);
  // Links x to its derivative, the second real, which lies 8 bytes after it. Without a derivative
  // address x would be refused like k in the rows below.
  fmu.core->state_for_setup().vrs.entries[v.x].derivative_address = fmu.layout().real_off + 8;
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  using Pairs = std::vector<std::pair<std::uint32_t, std::int32_t>>;
  auto one = fmu([&](fmi::Core& c) { return c.get_output_derivatives(Pairs{{v.x, 1}}); });
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value, (std::vector<double>{-0.25}));
  // Refused in turn: an order above one, a variable without a derivative address, and order zero.
  for (const Pairs& pairs : {Pairs{{v.x, 2}}, Pairs{{v.k, 1}}, Pairs{{v.x, 0}}}) {
    host_messages().clear();
    auto a = fmu([&](fmi::Core& c) { return c.get_output_derivatives(pairs); });
    EXPECT_EQ(a.status, w3::fmi_types::Error);
    ASSERT_EQ(host_messages().size(), 1u);
    EXPECT_EQ(host_messages()[0].text, std::string(w3::NO_OUTPUT_DERIVATIVE));
  }
}

// ---- Creation.

TEST(FmiCoreCreate, ExportFlagsThatDoNotParse) {
  testing::internal::CaptureStdout();
  Fmu fmu;
  // The complaint about the flags goes to standard output, so creation has to happen between
  // starting and ending the capture.
  const quarbel::Status made = create(fmu, w3::FmuExtras{"-noSuchFlag", {}, {}});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(made);
  EXPECT_NE(out.find("this FMU was exported with `-noSuchFlag`: invalid command line option: "
                     "-noSuchFlag"),
            std::string::npos)
      << out;
}

TEST(FmiCoreCreate, SolverFlagsReachTheSelectors) {
  struct Row {
    const char* flags;
    std::int32_t linear, sparse, nonlinear, nonlinear_linear;
  };
  const Row rows[] = {
      {"-ls=lapack -lss=klu -nls=newton -nlsLS=lapack", 1, 3, 4, 3},
      {"-ls=totalpivot -lss=sparselu -nls=homotopy -nlsLS=sparselu", 4, 3, 6, 4},
      {"-ls=klu -nls=kinsol -nlsLS=klu", 3, -7, 2, 4},
      {"-nls=experimental-kinsol -nlsLS=totalpivot", -7, -7, 3, 2},
      {"-nls=mixed", -7, -7, 5, -7},
      {"-nls=hybrid", -7, -7, 1, -7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    testkit::TempDir dir;
    auto made = kit::KitInstance::create(COUNTING, dir.path(), kit::init_contents(decay()));
    ASSERT_TRUE(made);
    SIM_STATE* s = (*made)->state();
    // -7 is a marker preset by the test. A flag missing from the row must leave its selector at
    // -7: the row with -ls=klu names no -lss, so the sparse selector is expected to stay
    // untouched.
    s->linearMethod = s->sparseLinearMethod = s->nonlinearMethod = s->nonlinearLinearMethod = -7;
    d::ThreadState state;
    state.swap();
    auto em = fmi::engine_and_meta((*made)->data(), (*made)->td());
    ASSERT_TRUE(em);
    {
      // The inner block ends the core's lifetime before the second swap, so the core is created
      // and destroyed between the two swaps.
      auto core = fmi::create_core(std::move(*em), w3::FmuExtras{row.flags, {}, {}});
      EXPECT_TRUE(core.has_value());
    }
    state.swap();
    EXPECT_EQ(s->linearMethod, row.linear);
    EXPECT_EQ(s->sparseLinearMethod, row.sparse);
    EXPECT_EQ(s->nonlinearMethod, row.nonlinear);
    EXPECT_EQ(s->nonlinearLinearMethod, row.nonlinear_linear);
  }
}

// ---- Runs of value references.

// The counting decay with twelve more algebraic reals, six integers and four booleans, so that
// the tables hold runs of consecutive value references over consecutive memory.
quarbel_testkit::init_writer::Contents wide_decay() {
  namespace iw = quarbel_testkit::init_writer;
  iw::Contents c = kit::init_contents(decay());
  // The algebraic reals go after the states and derivatives, before the parameters.
  auto at = std::find_if(c.variables.begin(), c.variables.end(), [](const iw::Variable& v) {
    return v.class_ != iw::R_STA && v.class_ != iw::R_DER;
  });
  for (int i = 0; i < 12; ++i) {
    iw::Variable y = iw::variable("y" + std::to_string(i), iw::R_ALG);
    y.start = {{0.25 * i}};
    // insert invalidates the old iterator and returns the new element. Stepping past that element
    // keeps y0 to y11 in ascending order.
    at = std::next(c.variables.insert(at, y));
  }
  for (int i = 0; i < 6; ++i) {
    iw::Variable n = iw::variable("n" + std::to_string(i), iw::I_ALG);
    n.start = {{std::int32_t{i}}};
    c.variables.push_back(n);
  }
  for (int i = 0; i < 4; ++i) c.variables.push_back(iw::variable("b" + std::to_string(i), iw::B_ALG));
  // Must come last, since it derives the counts from the finished list.
  iw::set_counts_from_contents(c);
  return c;
}

// Two initialized instances of the wide decay with the same dependency data: `runs` as built,
// `values` with the run table emptied, so that every request there takes the value-by-value
// path. A negated alias of the first real is appended to both tables.
struct RunPair {
  // Each request goes to both instances, and any difference between them points at the run path.
  Fmu runs, values;
  std::vector<std::uint32_t> reals, integers;
  std::uint32_t alias = 0;
  std::size_t real_count = 0;

  // The assertions in here return from this function only, so a caller has to wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void create(const std::vector<std::uint8_t>& param_deps) {
    for (Fmu* f : {&runs, &values}) {
      COUNT = Counters{};
      const quarbel::Status made =
          f->create(COUNTING, w3::FmuExtras{"", param_deps, {}}, wide_decay());
      ASSERT_TRUE(made) << made.error().message;
      ASSERT_NO_FATAL_FAILURE(initialize(*f));
      auto& table = f->core->state_for_setup().vrs;
      w3::VrEntry e = table.entries[f->real_vr(0)];
      e.value_reference = static_cast<std::uint32_t>(table.entries.size());
      e.alias_sign = 1;
      // The tables are built alike, so both instances give the alias the same value reference and
      // one variable serves for both.
      alias = e.value_reference;
      table.entries.push_back(e);
      table.rebuild_reads();
    }
    // Done after the loop because rebuild_reads fills the run table again. Calling it later on
    // this instance would undo the setup and make the comparison meaningless.
    values.core->state_for_setup().vrs.runs.clear();
    const quarbel_sim_meta::Layout& l = runs.layout();
    // The number of doubles in the block of real variables, parameters excluded. It sizes the
    // event marks.
    real_count = l.real_block_bytes() / 8;
    // The plain scalars by class in value-reference order (the time, at address 0, left out).
    const auto& table = runs.s().vrs;
    for (std::uint32_t v = 0; v < table.reads.size(); ++v) {
      const std::uint32_t code = table.reads[v].code;
      if (code == w3::VrRead::READ_REAL && table.reads[v].address != 0) reals.push_back(v);
      if (code == w3::VrRead::READ_INTEGER) integers.push_back(v);
    }
  }

  // Both instances' model memory, their flags, tunable marks and last message agree.
  void expect_same(const std::string& what) const {
    SCOPED_TRACE(what);
    const SIM_DATA* a = runs.instance->data();
    const SIM_DATA* b = values.instance->data();
    const std::int64_t nr = a->model->realScalarCount, ni = a->model->integerScalarCount,
                       nb = a->model->booleanScalarCount, np = a->model->realParamScalarCount;
    // Compares bytes instead of doubles: the sweep writes NaN, which is unequal to itself, and a
    // byte comparison also tells 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(a->slots[0]->realValues, b->slots[0]->realValues, 8 * nr), 0);
    EXPECT_EQ(std::memcmp(a->slots[0]->integerValues, b->slots[0]->integerValues, 4 * ni), 0);
    EXPECT_EQ(std::memcmp(a->slots[0]->booleanValues, b->slots[0]->booleanValues, 4 * nb), 0);
    EXPECT_EQ(std::memcmp(a->state->realParamValues, b->state->realParamValues, 8 * np), 0);
    EXPECT_EQ(runs.s().stale, values.s().stale);
    EXPECT_EQ(runs.s().inputs_changed, values.s().inputs_changed);
    EXPECT_EQ(runs.s().tunable.changed, values.s().tunable.changed);
    EXPECT_EQ(runs.s().tunable.changed_mark, values.s().tunable.changed_mark);
  }
};

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  // std::vector<bool> is packed and offers no data(), so it needs the ordinary comparison. Other
  // types are compared by bytes, which makes equal NaNs match, and the size test comes first to
  // keep memcmp within both vectors.
  if constexpr (std::is_same_v<T, bool>) {
    return a == b;
  } else {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
  }
}

// One request on both instances: the same status, values and host messages.
template <class Call>
void both(RunPair& p, const std::string& what, Call&& call) {
  host_messages().clear();
  const auto a = p.runs(call);
  const std::vector<std::string> a_texts = [] {
    std::vector<std::string> t;
    for (const auto& m : host_messages()) t.push_back(m.text);
    return t;
  }();
  // Both instances log into the same list, so the first one's texts are copied out and the list is
  // emptied before the second call.
  host_messages().clear();
  const auto b = p.values(call);
  std::vector<std::string> b_texts;
  for (const auto& m : host_messages()) b_texts.push_back(m.text);
  SCOPED_TRACE(what);
  // Setters return a bare status while getters return a status with values, so only the latter
  // have values to compare.
  if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::uint8_t>) {
    EXPECT_EQ(a, b);
  } else {
    EXPECT_EQ(a.status, b.status);
    EXPECT_TRUE(same_bits(a.value, b.value));
  }
  EXPECT_EQ(a_texts, b_texts);
}

std::string describe(const V& refs) {
  std::string out;
  for (const std::uint32_t r : refs) out += std::to_string(r) + " ";
  return out;
}

// The run table against the entries: a run of m from v covers plain scalars of one class at
// consecutive slots and ends where the next value reference does not continue it. The decay's
// real variables and its parameter lie at consecutive addresses in separate arrays, so that the
// last variables and the parameter form one run of the table over two pages.
TEST(FmiCoreRuns, TableRunsFollowConsecutiveSlots) {
  RunPair p;
  ASSERT_NO_FATAL_FAILURE(p.create({}));
  const auto& t = p.runs.s().vrs;
  ASSERT_EQ(t.runs.size(), t.entries.size());
  // Restates the rule for one step of a run straight from the entries: same class, no alias, no
  // array, and an address exactly one element further, 8 bytes for a real and 4 otherwise.
  const auto continues = [&](std::size_t v, std::size_t next) {
    const w3::VrEntry& a = t.entries[v];
    const w3::VrEntry& b = t.entries[next];
    const std::uint32_t width = a.real != 0 ? 8 : 4;
    return !b.empty() && b.alias_sign == 0 && b.length <= 1 && b.kind == a.kind &&
           b.real == a.real && b.address == a.address + width;
  };
  for (std::size_t v = 0; v < t.entries.size(); ++v) {
    const w3::VrEntry& e = t.entries[v];
    const bool plain = !e.empty() && e.alias_sign == 0 && e.length <= 1 && (e.kind & 1) == 0;
    if (!plain) {
      EXPECT_EQ(t.runs[v], 0u) << v;
      continue;
    }
    ASSERT_GE(t.runs[v], 1u) << v;
    for (std::size_t i = 1; i < t.runs[v]; ++i) EXPECT_TRUE(continues(v + i - 1, v + i)) << v;
    const std::size_t end = v + t.runs[v];
    // A run must also be as long as possible: the reference after its end may not continue it.
    // Together with the loop above this fixes each run's length exactly.
    if (end < t.entries.size()) EXPECT_FALSE(continues(end - 1, end)) << v;
  }
  EXPECT_EQ(t.runs[p.alias], 0u);
  ASSERT_GE(p.reals.size(), 15u);
  EXPECT_EQ(t.runs[p.reals[0]], p.reals.size());  // x, der(x), y0 ... y11 and k
  // k is the last of the reals and sits at the start of the parameter block, so the run of 15 does
  // cross from the variables into the parameters.
  EXPECT_EQ(t.entries[p.reals.back()].address, p.runs.layout().real_param_off);
}

// Handwritten cases, then a random sweep (QUARBEL_RUN_SWEEP requests, 200 by default): every
// request answers, writes, logs and marks what the value-by-value path does. The dependency data
// refuse one real in the middle of the variables after initialization, and the event marks make
// only some changed reals ask for an event update.
TEST(FmiCoreRuns, RunsAgreeWithValueByValue) {
  // Dependency data from the slots of a first pair: every real and integer may be set in Event
  // Mode (bit 4) but the real `refused`, which may not be set after initialization.
  std::vector<std::uint8_t> param_deps;
  // An index into the reals: x is 0, der(x) is 1 and y0 is 2, so 7 is y5.
  std::size_t refused_at = 7;
  {
    // The slots are computed from a built instance's layout, but the dependency data is needed at
    // creation. This first pair only supplies the slots; a second pair is then created with the
    // data.
    RunPair probe;
    ASSERT_NO_FATAL_FAILURE(probe.create({}));
    pw::Contents c;
    std::vector<std::uint32_t> all = probe.reals;
    all.insert(all.end(), probe.integers.begin(), probe.integers.end());
    for (const std::uint32_t vr : all) {
      const auto slot = w3::param_deps::slot_of(probe.runs.layout(),
                                                probe.runs.s().vrs.entries[vr].address);
      ASSERT_TRUE(slot);
      if (c.entries.empty()) c.entries.push_back({1, {std::uint64_t{*slot}}, {}});
      c.properties.push_back(
          {std::uint64_t{*slot}, std::uint8_t(vr == probe.reals[refused_at] ? 0 : 4)});
    }
    param_deps = pw::write(c);
  }
  RunPair p;
  ASSERT_NO_FATAL_FAILURE(p.create(param_deps));
  ASSERT_EQ(p.runs.s().phase, w3::Phase::Running);
  const auto set_reals = [&](const std::string& what, V refs, std::vector<double> values,
                             std::vector<std::uint8_t> marks) {
    // Both instances start from the same cleared flag and the same marks, so what is compared
    // afterwards comes from this one write.
    for (Fmu* f : {&p.runs, &p.values}) {
      f->core->state_for_setup().inputs_changed = 0;
      f->core->state_for_setup().event_marks = marks;
    }
    both(p, what + ": " + describe(refs),
         [&](fmi::Core& c) { return c.set_float64(refs, values); });
    p.expect_same(what);
  };
  const std::vector<std::uint8_t> no_marks(p.real_count, 0);
  const V first_six(p.reals.begin(), p.reals.begin() + 6);
  const std::vector<double> six(6, 1.5);
  set_reals("a run of six", first_six, six, no_marks);
  EXPECT_EQ(p.runs.s().inputs_changed, 0);
  // One changed value in the middle, the only one whose change asks for an event update.
  std::vector<std::uint8_t> marks = no_marks;
  // Index 3 is the only marked real and also the only one that changes, from 1.5 to 2.5. A run
  // path that checked only the ends of a run would miss it.
  marks[3] = 1;
  std::vector<double> one_changed = six;
  one_changed[3] = 2.5;
  set_reals("one changed in the middle", first_six, one_changed, marks);
  EXPECT_EQ(p.runs.s().inputs_changed, 1);
  // The same values again change nothing; a changed value without a mark asks for nothing.
  set_reals("unchanged", first_six, one_changed, marks);
  EXPECT_EQ(p.runs.s().inputs_changed, 0);
  // A NaN as the changed value, at an index without a mark. The marked real 3 keeps its 2.5, so no
  // event update may be asked for.
  one_changed[4] = std::nan("");
  set_reals("changed without a mark", first_six, one_changed, marks);
  EXPECT_EQ(p.runs.s().inputs_changed, 0);
  // A run through the refused real: the values before it are written, the refusal logged.
  const V through(p.reals.begin() + 4, p.reals.begin() + 12);
  host_messages().clear();
  set_reals("through the refused real", through, std::vector<double>(8, 3.0), no_marks);
  // The request covers reals 4 to 11. Reals 4, 5 and 6 are written, 7 is refused and 8 onwards
  // stay as they were, the same outcome as writing value by value and stopping at the first
  // refusal.
  EXPECT_EQ(p.runs.instance->data()->slots[0]->realValues[refused_at - 1], 3.0);
  EXPECT_NE(p.runs.instance->data()->slots[0]->realValues[refused_at + 1], 3.0);
  // A run broken by an alias, and one from the last variables into the parameter (two pages).
  V broken(p.reals.begin(), p.reals.begin() + 3);
  // The alias comes last and cannot be written, so the three values before it are stored and the
  // call ends with an error on both instances.
  broken.push_back(p.alias);
  set_reals("broken by an alias", broken, {4.0, 4.0, 4.0, 4.0}, no_marks);
  // The last three reals are y10, y11 and k, so this one run ends in a different array from the
  // one it starts in.
  const V into_param(p.reals.end() - 3, p.reals.end());
  set_reals("into the parameter", into_param, {5.0, 5.0, 5.0}, no_marks);
  EXPECT_EQ(p.runs.instance->data()->state->realParamValues[0], 5.0);
  both(p, "read into the parameter", [&](fmi::Core& c) { return c.get_float64(into_param); });

  // The sweep: requests of segments of consecutive value references of one class, now and then
  // an alias, an unknown reference, a reference of the other class or a repeated one.
  const char* env = std::getenv("QUARBEL_RUN_SWEEP");
  // atoi returns 0 for text that is not a number, and the sweep then runs no cases.
  const int cases = env != nullptr ? std::atoi(env) : 200;
  // A fixed seed, so that a failing case comes up again when the same build is rerun.
  std::mt19937 rng(34);
  // Returns 0 to n - 1. n must be at least 1, because n - 1 would wrap around for zero.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int k = 0; k < cases; ++k) {
    const std::size_t kind = pick(10);  // 0-6 reals, else integers and booleans
    const std::vector<std::uint32_t>& pool = kind < 7 ? p.reals : p.integers;
    V refs;
    for (std::size_t segments = 1 + pick(3); segments > 0; --segments) {
      const std::size_t start = pick(pool.size());
      // One to eight references from a random start, cut off at the end of the pool. At least one
      // is added each time, so refs.front() below is valid.
      for (std::size_t i = start, n = 1 + pick(8); i < pool.size() && n > 0; ++i, --n) {
        refs.push_back(pool[i]);
      }
      // Four of the twelve outcomes put a disturbing reference after the segment; the other eight
      // leave the run undisturbed.
      switch (pick(12)) {
        case 0: refs.push_back(p.alias); break;
        case 1: refs.push_back(9999); break;
        case 2: refs.push_back(kind < 7 ? p.integers[0] : p.reals[0]); break;
        case 3: refs.push_back(refs.front()); break;
        default: break;
      }
    }
    const std::string what = "case " + std::to_string(k) + ": " + describe(refs);
    if (kind < 7) {
      std::vector<std::uint8_t> random_marks(p.real_count);
      for (auto& m : random_marks) m = pick(4) == 0 ? 1 : 0;
      std::vector<double> values(refs.size());
      for (auto& v : values) {
        // A quarter are NaN, a quarter 1.5 and the rest multiples of 0.25 up to 2.75. With so few
        // distinct values, writes often repeat what is already stored, so the unchanged path is
        // exercised as well.
        const std::size_t r = pick(4);
        v = r == 0 ? std::nan("") : r == 1 ? 1.5 : 0.25 * static_cast<double>(pick(12));
      }
      both(p, what, [&](fmi::Core& c) { return c.get_float64(refs); });
      // Into an array of the request's count or one less: nothing written unless OK.
      const std::size_t n = refs.size() - (pick(4) == 0 ? 1 : 0);
      both(p, what + " into " + std::to_string(n), [&](fmi::Core& c) {
        w3::Answer<std::vector<double>> a;
        // -7 does not occur among the values the sweep writes, so any element that is touched in a
        // failing call shows up.
        a.value.assign(refs.size(), -7.0);
        a.status = c.get_float64(refs, a.value.data(), n);
        if (a.status != w3::fmi_types::OK) {
          EXPECT_EQ(a.value, std::vector<double>(refs.size(), -7.0));
        }
        return a;
      });
      set_reals(what, refs, values, random_marks);
    } else {
      std::vector<std::int32_t> values(refs.size());
      for (auto& v : values) v = static_cast<std::int32_t>(pick(3));
      for (Fmu* f : {&p.runs, &p.values}) f->core->state_for_setup().inputs_changed = 0;
      both(p, what, [&](fmi::Core& c) { return c.get_int32(refs); });
      both(p, what, [&](fmi::Core& c) { return c.get_boolean(refs); });
      both(p, what, [&](fmi::Core& c) { return c.set_int32(refs, values); });
      p.expect_same(what);
    }
    // Once the two instances differ, later cases would mostly report the same difference again, so
    // the sweep stops at the first failing one.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
