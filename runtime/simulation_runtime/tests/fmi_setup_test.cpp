// The set-up of an FMU instance's C records from the FMU's resources, on every kit model, and
// its failures: each gives its text, releases what the set-up allocated (LeakSanitizer sees the
// rest) and puts the thread's thread-record key back.

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_init.h"
#include "classic_runtime_support/qbx_string.h"
#include "quarbel_simulation_runtime/equation_info.hpp"
#include "quarbel_simulation_runtime/fmi_native.hpp"
#include "quarbel_simulation_runtime/lattix.h"
#include "quarbel_simulation_runtime/lattix.hpp"
#include "quarbel_simulation_runtime/static_data.hpp"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_testkit/fmu_resources.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace native = quarbel_simulation_runtime::fmi_native;
namespace fmi = quarbel_simulation_runtime::fmi;
namespace kit = quarbel_testkit::models;
namespace fr = quarbel_testkit::fmu_resources;
namespace w = quarbel_testkit::init_writer;

// Reads what the calling thread holds under the runtime's thread-record key. Tests compare it with
// the built instance's record after a success and with the earlier record after a failure.
void* thread_record() { return pthread_getspecific(kvt_thread_data_key); }

constexpr native::InterfaceKind ME{2, 0};

// Ends a built instance as the handle does: the core, then the records; the thread keeps no
// record of it.
void end(native::Built& built) {
  native::drop_core(std::move(built.instance));
  native::release(built.sim_data, built.thread_data);
  // After a build the key holds built.thread_data, which the line above has just released.
  // Clearing it keeps later code on this thread from finding a record that is gone.
  pthread_setspecific(kvt_thread_data_key, nullptr);
}

// The start value of a variable of the init file as its records hold it.
struct Expected {
  int group;  // 0 real variable, 1 integer, 2 boolean, 3 string; 4 to 7 the parameters
  std::vector<w::Value> start;
};

// Gives a variable class its group number. The numbers index the eight-entry tables in
// for_each_start and expect_core_start_values, so all three must keep one order. g % 4 is the
// value type (real, integer, boolean, string) and g >= 4 marks parameters. States, derivatives and
// algebraic reals share group 0, so they are counted together in file order. Any other class gives
// -1, which for_each_start skips.
int group_of(std::uint8_t c) {
  switch (c) {
    case w::R_STA:
    case w::R_DER:
    case w::R_ALG:
      return 0;
    case w::I_ALG:
      return 1;
    case w::B_ALG:
      return 2;
    case w::S_ALG:
      return 3;
    case w::R_PAR:
      return 4;
    case w::I_PAR:
      return 5;
    case w::B_PAR:
      return 6;
    case w::S_PAR:
      return 7;
    default:
      return -1;
  }
}

// Calls visit(group, scalar, value) for every scalar start value the init file gives: the
// variable's scalar offset in its group plus the element.
template <class Visit>
void for_each_start(const w::Contents& contents, const SIM_DATA* data, Visit&& visit) {
  const SIM_STATE* s = data->state;
  // Indexed by group_of's number: the four variable groups first, then the four parameter groups
  // in the same type order.
  const int64_t* offsets[8] = {s->realScalarOffsets,      s->integerScalarOffsets,
                               s->booleanScalarOffsets,   s->stringScalarOffsets,
                               s->realParamScalarOffsets, s->integerParamScalarOffsets,
                               s->booleanParamScalarOffsets, s->stringParamScalarOffsets};
  // Position of the next variable within each group, counted over the whole init file.
  int64_t index[8] = {};
  for (const w::Variable& v : contents.variables) {
    const int g = group_of(v.class_);
    if (g < 0) continue;
    // Counted before the check for a start value, because a variable without one still has its
    // place in the offsets. With three reals of which the second has no start, the third must
    // still use k = 2.
    const int64_t k = index[g]++;
    if (!v.start) continue;
    EXPECT_NE(offsets[g], nullptr) << v.name;
    // The expectation above only records the failure, so this return is what keeps the next lines
    // from indexing a null table. It ends the whole walk, not just this variable.
    if (offsets[g] == nullptr) return;
    // Position in the group and scalar position differ once arrays occur. If the first real has 3
    // elements and the second is a scalar, their offsets are 0 and 3; the first visits scalars 0,
    // 1 and 2, the second visits 3.
    const int64_t at = offsets[g][k];
    for (std::size_t e = 0; e < v.start->size(); ++e) {
      SCOPED_TRACE(v.name + "[" + std::to_string(e) + "]");
      visit(g, at + static_cast<int64_t>(e), (*v.start)[e]);
    }
  }
}

// Compares every start value the init file gives with the instance's values: variables in the
// current time slot, parameters in the parameter arrays, each at its scalar offset.
void expect_start_values(const w::Contents& contents, const SIM_DATA* data) {
  const SIM_STATE* s = data->state;
  // Slot 0 serves as the current time slot. Only variables are read from it; the parameter groups
  // 4 to 7 come from the state record, whatever the slot.
  const SIM_SLOT* slot = data->slots[0];
  for_each_start(contents, data, [&](int g, int64_t i, const w::Value& value) {
    switch (g) {
      case 0:
        // Compared exactly and not within a tolerance: a start value is carried over from the
        // file, so no rounding is allowed for. std::get throws if the file's value has another
        // type than its class asks for, which fails the test too.
        EXPECT_EQ(slot->realValues[i], std::get<double>(value));
        break;
      case 4:
        EXPECT_EQ(s->realParamValues[i], std::get<double>(value));
        break;
      case 1:
      case 5: {
        const int32_t* values = g == 1 ? slot->integerValues : s->integerParamValues;
        EXPECT_EQ(values[i], std::get<std::int32_t>(value));
        break;
      }
      case 2:
      case 6: {
        const int32_t* values = g == 2 ? slot->booleanValues : s->booleanParamValues;
        // The records keep booleans as 32-bit integers. The check asks for exactly 1 or 0, so
        // another non-zero number standing for true would fail.
        EXPECT_EQ(values[i], std::get<bool>(value) ? 1 : 0);
        break;
      }
      default: {
        const qbx_string_t text = (g == 3 ? slot->stringValues : s->stringParamValues)[i];
        // A null string counts as empty text, so it matches a start value of "" and
        // qbx_string_text is never called on null here.
        EXPECT_EQ(text != nullptr ? qbx_string_text(text) : "", std::get<std::string>(value));
        break;
      }
    }
  });
}

// The value reference of the value at `address` of the core's model memory (the first plain
// entry); none: 2^32 - 1.
std::uint32_t vr_at(const fmi::Core& core, std::uint32_t address) {
  for (const auto& e : core.state().vrs.entries) {
    // Gaps in the table and entries with a non-zero alias_sign are passed over, so the reference
    // found reads the address directly. If several plain entries share the address, the first in
    // the table is taken.
    if (!e.empty() && e.address == address && e.alias_sign == 0) return e.value_reference;
  }
  // The marker that expect_core_start_values asserts against before it reads, so a scalar without
  // a reference fails there and is not passed to the core.
  return 0xFFFFFFFFu;
}

// The same start values read through the instance core's typed reads, by the value reference
// of each scalar's address.
void expect_core_start_values(const w::Contents& contents, const SIM_DATA* data,
                              fmi::Core& core) {
  const quarbel_sim_meta::Layout& l = core.state().layout;
  // Start of each group's values in the core's model memory, in group_of's order. These are byte
  // offsets, so the scalar index has to be scaled before it is added.
  const std::uint32_t starts[8] = {l.real_off,       l.int_var_off,    l.bool_var_off,
                                   l.string_var_off, l.real_param_off, l.int_param_off,
                                   l.bool_param_off, l.string_param_off};
  for_each_start(contents, data, [&](int g, int64_t i, const w::Value& value) {
    const auto q = static_cast<std::uint32_t>(i);
    // Reals take 8 bytes and the other three types 4, strings included. Scalar 3 of the real
    // parameters (g = 4) lies at real_param_off + 24, and scalar 3 of the integer parameters (g =
    // 5) at int_param_off + 12.
    const std::uint32_t vr[1] = {vr_at(core, starts[g] + (g % 4 == 0 ? 8 : 4) * q)};
    // A failed assertion returns from this lambda only, so the walk goes on with the next scalar,
    // and each missing reference is reported under its own variable name.
    ASSERT_NE(vr[0], 0xFFFFFFFFu);
    switch (g % 4) {
      case 0: {
        const auto read = core.get_float64(vr);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.value.at(0), std::get<double>(value));
        break;
      }
      case 1: {
        const auto read = core.get_int32(vr);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.value.at(0), std::get<std::int32_t>(value));
        break;
      }
      case 2: {
        const auto read = core.get_boolean(vr);
        ASSERT_TRUE(read.ok());
        // The typed read is compared as a truth value, unlike the raw record in
        // expect_start_values, where the integer itself must be 1 or 0.
        EXPECT_EQ(read.value.at(0), std::get<bool>(value));
        break;
      }
      default: {
        const auto read = core.get_string(vr);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.value.at(0), std::get<std::string>(value));
        break;
      }
    }
  });
}

class EveryKitModel : public testing::TestWithParam<const qbx_kit_model*> {};

TEST_P(EveryKitModel, BuildsWithTheInitFilesStartValues) {
  const qbx_kit_model& model = *GetParam();
  testkit::TempDir dir;
  ASSERT_TRUE(fr::write(model, dir.path()));
  // The choice of model comes before the build in these tests. The directory alone does not settle
  // it: ASecondModelReplacesTheStaticDataAndTheEquationTablePath builds two models from one
  // directory and changes only the selection and the GUID.
  fr::select(model);
  auto built = native::build(dir.path().c_str(), ME, model.guid, false);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(thread_record(), built->thread_data);
  // The two records point at each other's instance: the thread's key leads to the thread record,
  // and that leads to the simulation data.
  EXPECT_EQ(built->thread_data->simData, built->sim_data);
  EXPECT_STREQ(built->sim_data->model->resourceLocation, dir.path().c_str());
  const w::Contents contents = kit::init_contents(model);
  int64_t states = 0;
  // Only the state class counts. Derivatives and algebraic reals are in the same group 0 but must
  // not raise numberOfContinuousStates.
  for (const w::Variable& v : contents.variables) states += v.class_ == w::R_STA ? 1 : 0;
  EXPECT_EQ(built->sim_data->model->numberOfContinuousStates, states);
  expect_start_values(contents, built->sim_data);
  end(*built);
}

INSTANTIATE_TEST_SUITE_P(Kit, EveryKitModel, testing::ValuesIn(kit::all()),
                         [](const testing::TestParamInfo<const qbx_kit_model*>& info) {
                           // The model's name becomes part of the test name, so GoogleTest needs
                           // it to be unique and made of letters, digits and underscores.
                           return std::string(info.param->name);
                         });

// EventPolicy ties these kinds to the policy the core must end up with: 0 for CS, 1 for CS_EVENTS,
// 2 for CS_EARLY_RETURN and 0 for SCHEDULED.
constexpr native::InterfaceKind CS{0, 0};
constexpr native::InterfaceKind CS_EVENTS{1, 0};
constexpr native::InterfaceKind CS_EARLY_RETURN{1, 1};
constexpr native::InterfaceKind SCHEDULED{4, 0};

struct Interface {
  const char* name;
  native::InterfaceKind kind;
};

class EveryKitModelAndInterface
    : public testing::TestWithParam<std::tuple<const qbx_kit_model*, Interface>> {};

// The core reads the init file's start values, for model exchange and co-simulation alike.
TEST_P(EveryKitModelAndInterface, TheCoreReadsTheInitFilesStartValues) {
  const auto& [model, interface] = GetParam();
  testkit::TempDir dir;
  ASSERT_TRUE(fr::write(*model, dir.path()));
  fr::select(*model);
  auto built = native::build(dir.path().c_str(), interface.kind, model->guid, true);
  ASSERT_TRUE(built) << built.error().message;
  // Asserted because the next line dereferences it. A fatal failure inside
  // expect_core_start_values returns from that helper only, so the instance is still ended below.
  ASSERT_NE(built->instance, nullptr);
  expect_core_start_values(kit::init_contents(*model), built->sim_data, *built->instance);
  end(*built);
}

INSTANTIATE_TEST_SUITE_P(
    Kit, EveryKitModelAndInterface,
    testing::Combine(testing::ValuesIn(kit::all()),
                     testing::Values(Interface{"ModelExchange", ME},
                                     Interface{"CoSimulation", CS})),
    [](const auto& info) {
      // Both parts are needed for unique names, since Combine runs each model once per interface.
      // The result is the model's name followed by "_ModelExchange" or "_CoSimulation".
      return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param).name;
    });

struct Policy {
  const char* name;
  native::InterfaceKind interface;
  std::uint8_t event_policy;
};

// GoogleTest finds this overload by argument type and prints the case's name in its messages;
// without it the parameter would be shown as raw bytes. The other PrintTo functions here serve the
// same end.
void PrintTo(const Policy& p, std::ostream* os) { *os << p.name; }

class EventPolicy : public testing::TestWithParam<Policy> {};

// A co-simulation instance runs under the event policy of its interface; model exchange and
// scheduled execution keep the core's own.
TEST_P(EventPolicy, FollowsTheInterface) {
  const Policy& p = GetParam();
  testkit::TempDir dir;
  ASSERT_TRUE(fr::write(qbx_kit_decay, dir.path()));
  fr::select(qbx_kit_decay);
  auto built = native::build(dir.path().c_str(), p.interface, std::nullopt, true);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->instance->state().event_policy, p.event_policy);
  // The step flag must carry the same number as the policy, so a single expected value per case
  // covers both fields.
  EXPECT_EQ(built->instance->state().cs_step_flag, p.event_policy);
  end(*built);
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, EventPolicy,
    testing::Values(Policy{"co_simulation_without_event_mode", CS, 0},
                    Policy{"co_simulation_with_event_mode", CS_EVENTS, 1},
                    Policy{"co_simulation_with_early_return", CS_EARLY_RETURN, 2},
                    Policy{"model_exchange", ME, 0}, Policy{"scheduled_execution", SCHEDULED, 0}),
    [](const testing::TestParamInfo<Policy>& info) { return std::string(info.param.name); });

struct SolverCase {
  const char* name;
  native::InterfaceKind interface;
  std::optional<std::string> flags_solver;  // none: no flags file
  std::string cs_solver;                    // what the instance's metadata holds
};

void PrintTo(const SolverCase& c, std::ostream* os) { *os << c.name; }

class Solver : public testing::TestWithParam<SolverCase> {};

// Co-simulation takes its solver from the flags file; model exchange never reads it.
TEST_P(Solver, ComesFromTheFlagsFileForCoSimulation) {
  const SolverCase& c = GetParam();
  testkit::TempDir dir;
  fr::Options options;
  options.solver = c.flags_solver;
  ASSERT_TRUE(fr::write(qbx_kit_decay, dir.path(), options));
  fr::select(qbx_kit_decay);
  auto built = native::build(dir.path().c_str(), c.interface, std::nullopt, false);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->instance->state().meta.cs_solver, c.cs_solver);
  end(*built);
}

// An absent file and an empty name are different cases: without a file co-simulation gets "cvode",
// while a file that names "" gives "". The last row writes a file naming "ida" and still expects
// "", which shows that model exchange did not take it up.
INSTANTIATE_TEST_SUITE_P(
    Files, Solver,
    testing::Values(SolverCase{"no_flags_file", CS, std::nullopt, "cvode"},
                    SolverCase{"ida", CS, "ida", "ida"},
                    SolverCase{"empty_name", CS_EVENTS, "", ""},
                    SolverCase{"gbode_is_kept_for_the_driver", CS, "gbode", "gbode"},
                    SolverCase{"model_exchange_ignores_the_file", ME, "ida", ""}),
    [](const testing::TestParamInfo<SolverCase>& info) { return std::string(info.param.name); });

// vrs and lengths are parallel: lengths[i] belongs to vrs[i]. expected has one count for each
// entry of list.
struct ArrayCase {
  const char* name;
  std::vector<std::uint32_t> list;  // value references of the list, in order
  std::vector<std::uint32_t> vrs, lengths;
  std::vector<std::uint32_t> expected;  // the element counts of the list afterwards
};

void PrintTo(const ArrayCase& c, std::ostream* os) { *os << c.name; }

class ArrayLengths : public testing::TestWithParam<ArrayCase> {};

TEST_P(ArrayLengths, GoToTheFirstEntryOfEachValueReference) {
  const ArrayCase& c = GetParam();
  std::vector<quarbel_sim_meta::FmiVr> list;
  // Each entry starts with a count of 1, so an expected 1 means that set_array_lengths left the
  // entry alone.
  for (std::uint32_t vr : c.list) list.push_back({.value_reference = vr, .element_count = 1});
  native::set_array_lengths(list, c.vrs, c.lengths);
  std::vector<std::uint32_t> counts;
  for (const auto& e : list) counts.push_back(e.element_count);
  EXPECT_EQ(counts, c.expected);
}

// The rows fix the matching rules. In "two_arrays" the pairs 8 to 2 and 3 to 6 come in another
// order than the list {3, 4, 8}, which gives {6, 1, 2}. A reference listed twice changes at its
// first entry only: {0, 5, 5, 6} with 5 to 4 gives {1, 4, 1, 1}. An unknown reference is skipped
// without stopping the next pair, and a length of 0 is stored as it is.
INSTANTIATE_TEST_SUITE_P(
    Tables, ArrayLengths,
    testing::Values(ArrayCase{"none", {0, 1, 2}, {}, {}, {1, 1, 1}},
                    ArrayCase{"one_array", {0, 1, 2}, {1}, {3}, {1, 3, 1}},
                    ArrayCase{"listed_twice_first_entry_only", {0, 5, 5, 6}, {5}, {4},
                              {1, 4, 1, 1}},
                    ArrayCase{"unknown_value_reference_skipped", {0, 1}, {9, 1}, {7, 2}, {1, 2}},
                    ArrayCase{"two_arrays", {3, 4, 8}, {8, 3}, {2, 6}, {6, 1, 2}},
                    ArrayCase{"length_zero", {0, 1}, {0}, {0}, {0, 1}}),
    [](const testing::TestParamInfo<ArrayCase>& info) { return std::string(info.param.name); });

// The generated array table reaches the core's value-reference table for FMI 3 instances only.
TEST(Build, TheArrayTableGivesFmi3ArrayLengths) {
  testkit::TempDir dir;
  ASSERT_TRUE(fr::write(qbx_kit_oscillator, dir.path()));
  for (const bool fmi3 : {true, false}) {
    SCOPED_TRACE(fmi3 ? "FMI 3" : "FMI 2");
    fr::Selection selection;
    // Pairs of value reference and length: reference 1 gets length 2, while 100000 is a reference
    // the model's table does not reach.
    selection.arrays = {{1, 2}, {100000, 5}};
    fr::select(qbx_kit_oscillator, selection);
    auto built = native::build(dir.path().c_str(), ME, std::nullopt, fmi3);
    ASSERT_TRUE(built) << built.error().message;
    const auto& entries = built->instance->state().vrs.entries;
    ASSERT_GT(entries.size(), 1u);
    ASSERT_FALSE(entries[1].empty());
    // The same selection is used in both rounds, so the difference between 2 and 1 comes from the
    // FMI version flag alone.
    EXPECT_EQ(entries[1].length, fmi3 ? 2u : 1u);
    // The unknown reference 100000 must be ignored and not make the table grow to hold it.
    EXPECT_LT(entries.size(), 100000u);
    end(*built);
  }
}

// The parallel model record that generated code creates for an instance goes with its release,
// so that a later instance at the same address starts without it.
TEST(Release, ForgetsTheInstancesParallelModelRecord) {
  testkit::TempDir dir;
  ASSERT_TRUE(fr::write(qbx_kit_decay, dir.path()));
  fr::select(qbx_kit_decay);
  auto built = native::build(dir.path().c_str(), ME, std::nullopt, false);
  ASSERT_TRUE(built) << built.error().message;
  // Kept as a lookup key. After end() the memory behind it is released, so the last check may use
  // the address but must not read through it.
  const void* data = built->sim_data;
  ASSERT_NE(LX_Model_create("Decay", built->sim_data, built->thread_data), nullptr);
  // Shows that the record was there before the release; otherwise the null result at the end would
  // prove nothing.
  EXPECT_NE(quarbel_simulation_runtime::lattix::find_model(data), nullptr);
  end(*built);
  EXPECT_EQ(quarbel_simulation_runtime::lattix::find_model(data), nullptr);
}

// Entry 78 is given as a plain function, which cannot capture anything, so it reports to the test
// through these two globals. The test sets the count back to 0 before its build.
int ENTRY78_CALLS = 0;
bool ENTRY78_SAW_RECORDS = false;

int counting_entry78(SIM_DATA* data, THREAD_DATA* td) {
  ++ENTRY78_CALLS;
  // Checks two things at the time of the call: the variable information is allocated, and the
  // thread record already points to this instance.
  ENTRY78_SAW_RECORDS = data->model->realVarInfo != nullptr && td->simData == data;
  return 0;
}

int asserting_entry78(SIM_DATA*, THREAD_DATA* td) {
  const FILE_INFO info = {"Kit.mo", 9, 1, 9, 10, 0};
  qbx_assert_simulation(td, info, "entry 78 fails");
  return 0;
}

// Returns normally with 0 and leaves an error set on the thread. The build therefore cannot rely
// on the return value or on a raised assertion; it has to look for a pending error as well.
int pending_entry78(SIM_DATA*, THREAD_DATA* td) {
  qbx_error_set(td, "left pending");
  return 0;
}

// Entry 78 that gives the instance a copy of its callback table whose clock initialisation
// raises.
CALLBACKS RAISING_CLOCKS{};

int raising_clocks(SIM_DATA*, THREAD_DATA* td) {
  const FILE_INFO info = {"Kit.mo", 4, 1, 4, 10, 0};
  qbx_assert_simulation(td, info, "no clocks today");
  return 0;
}

int raising_clocks_entry78(SIM_DATA* data, THREAD_DATA*) {
  // The whole table is copied so that the model's other callbacks stay in place, and only the copy
  // is changed. The instance keeps a pointer to the copy after this function returns, which is why
  // it lives at namespace scope.
  RAISING_CLOCKS = *data->callbacks;
  RAISING_CLOCKS.functionInitSynchronous = &raising_clocks;
  data->callbacks = &RAISING_CLOCKS;
  return 0;
}

TEST(Build, CallsEntry78OnceAfterTheRecordsExist) {
  testkit::TempDir dir;
  ASSERT_TRUE(fr::write(qbx_kit_oscillator, dir.path()));
  fr::Selection selection;
  selection.entry78 = &counting_entry78;
  fr::select(qbx_kit_oscillator, selection);
  ENTRY78_CALLS = 0;
  auto built = native::build(dir.path().c_str(), ME, qbx_kit_oscillator.guid, false);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(ENTRY78_CALLS, 1);
  EXPECT_TRUE(ENTRY78_SAW_RECORDS);
  end(*built);
}

// An absent token differs from an empty one: std::nullopt skips the comparison, whereas the
// "empty_token" case of BuildFails passes "" and is refused with the GUID text.
TEST(Build, WithoutATokenTheGuidIsNotChecked) {
  testkit::TempDir dir;
  ASSERT_TRUE(fr::write(qbx_kit_decay, dir.path()));
  fr::select(qbx_kit_decay);
  auto built = native::build(dir.path().c_str(), ME, std::nullopt, false);
  ASSERT_TRUE(built) << built.error().message;
  end(*built);
}

// write_resources and give_resources separate two causes: files missing from a directory that is
// passed, and a null directory although the files were written. The defaulted fields at the end
// let most cases stay with the bouncing ball model and model exchange.
struct Failure {
  const char* name;
  fr::Selection selection;
  bool write_resources;
  bool give_resources;
  const char* token;  // null: the model's GUID
  std::string text;   // "{guid}" and "{dir}" stand for the model's GUID and the directory
  bool write_paramdeps = true;
  native::InterfaceKind interface = ME;
  const qbx_kit_model* model = &qbx_kit_bouncing_ball;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

std::string filled(std::string text, const std::string& guid, const std::string& dir) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{guid}", guid}, {"{dir}", dir}}) {
    // Replaces until the key no longer occurs, searching from the start each time. A value must
    // therefore not contain its own key, or the loop would not end. With the GUID "{1}", "Expected
    // {guid}." becomes "Expected {1}.".
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

class BuildFails : public testing::TestWithParam<Failure> {};

TEST_P(BuildFails, WithItsTextAndReleasesWhatItAllocated) {
  const Failure& f = GetParam();
  const qbx_kit_model& model = *f.model;
  testkit::TempDir dir;
  if (f.write_resources) {
    fr::Options options;
    options.write_paramdeps = f.write_paramdeps;
    ASSERT_TRUE(fr::write(model, dir.path(), options));
  }
  fr::select(model, f.selection);
  // A record that the thread held before the build. The failed build must put exactly this address
  // back, which a null start value could not tell apart from a key that was merely cleared.
  THREAD_DATA before{};
  // This test uses the key before it calls build, so the runtime's initialisation has to come
  // first; setting a key that was not created is undefined.
  kvt_init_nogc();
  pthread_setspecific(kvt_thread_data_key, &before);
  auto built = native::build(f.give_resources ? dir.path().c_str() : nullptr,
                             f.interface, f.token != nullptr ? f.token : model.guid, false);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, filled(f.text, model.guid, dir.path()));
  EXPECT_EQ(thread_record(), &before);
  // The failure is reported through the returned error alone. This matters most for the case whose
  // entry 78 leaves an error set, which must be gone by now.
  EXPECT_EQ(qbx_error_pending(), nullptr);
  // The key still points to the local record, which ends with this function, so it is cleared
  // first.
  pthread_setspecific(kvt_thread_data_key, nullptr);
}

fr::Selection asserts_in_setup() {
  fr::Selection s;
  s.setup_asserts = true;
  return s;
}

fr::Selection with_entry78(qbx_model_fn entry) {
  fr::Selection s;
  s.entry78 = entry;
  return s;
}

// Failures while the model's own functions run share one general text, while the file, GUID and
// clock failures name their cause. The missing paramdeps file stops both interfaces. The clock
// case needs the clocked model and puts its raising callback in place from entry 78, so it also
// relies on the clocks being initialised after that entry.
INSTANTIATE_TEST_SUITE_P(
    Causes, BuildFails,
    testing::Values(
        Failure{"other_guid", {}, true, true, "not-the-guid", "Wrong GUID not-the-guid. Expected {guid}."},
        Failure{"empty_token", {}, true, true, "", "Wrong GUID . Expected {guid}."},
        Failure{"no_resources_directory", {}, true, false, nullptr,
                "The FMU has no resources directory with BouncingBall_init.bin."},
        Failure{"no_init_file", {}, false, true, nullptr, "could not open {dir}/BouncingBall_init.bin"},
        Failure{"setup_function_asserts", asserts_in_setup(), true, true, nullptr,
                "the model could not be set up."},
        Failure{"entry78_asserts", with_entry78(&asserting_entry78), true, true, nullptr,
                "the model could not be set up."},
        Failure{"entry78_leaves_an_error_pending", with_entry78(&pending_entry78), true, true,
                nullptr, "the model could not be set up."},
        Failure{"no_paramdeps_file_model_exchange", {}, true, true, nullptr,
                "Cannot read {dir}/BouncingBall_paramdeps.bin.", false, ME},
        Failure{"no_paramdeps_file_co_simulation", {}, true, true, nullptr,
                "Cannot read {dir}/BouncingBall_paramdeps.bin.", false, CS},
        Failure{"clock_initialisation_raises", with_entry78(&raising_clocks_entry78), true, true,
                nullptr, "the synchronous clocks could not be initialised", true, CS,
                &qbx_kit_clocked}),
    [](const testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

TEST(Build, ASecondModelReplacesTheStaticDataAndTheEquationTablePath) {
  testkit::TempDir dir;
  ASSERT_TRUE(fr::write(qbx_kit_torn_linear, dir.path()));
  ASSERT_TRUE(fr::write(qbx_kit_decay, dir.path()));
  fr::select(qbx_kit_torn_linear);
  auto first = native::build(dir.path().c_str(), ME, qbx_kit_torn_linear.guid, false);
  ASSERT_TRUE(first) << first.error().message;
  namespace qsr = quarbel_simulation_runtime;
  // The torn linear model has linear systems and the decay model has none. The later check for an
  // empty list thus shows that the static data was replaced and not added to.
  EXPECT_FALSE(qsr::support::STATIC_DATA.linear_systems.empty());
  EXPECT_EQ(qsr::equation_info::TABLE.path, dir.path() + "/" + qbx_kit_torn_linear.name + "_init.bin");
  fr::select(qbx_kit_decay);
  auto second = native::build(dir.path().c_str(), ME, qbx_kit_decay.guid, false);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(qsr::support::STATIC_DATA.linear_systems.empty());
  EXPECT_EQ(qsr::equation_info::TABLE.path, dir.path() + "/" + qbx_kit_decay.name + "_init.bin");
  // The first instance is still alive while the shared data already describes the second, and both
  // must still release completely.
  end(*second);
  end(*first);
}

}  // namespace
