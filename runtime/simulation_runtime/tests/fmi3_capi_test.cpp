// The FMI 3 entries called in this process on kit instances, where the call-sequence machine and
// the instance's model memory can be looked at: scheduled execution on the two-clock model, the
// structural-parameter rules of Configuration Mode, event mode and the count and derivative
// entries.
#include "quarbel_simulation_runtime/fmi3_capi.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_simulation_runtime/fmi2_capi.hpp"
#include "quarbel_simulation_runtime/fmi3_entries.h"
#include "quarbel_testkit/fmu_resources.hpp"
#include "kit_variant.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace capi = quarbel_simulation_runtime::fmi3_capi;
namespace sm = quarbel_fmi_state_machine::fmi3;
namespace fr = quarbel_testkit::fmu_resources;
namespace driver = quarbel_sim_meta::driver;

// CS and CS_EVENT_MODE are created by the same entry and differ in its event mode flag; the other
// two kinds have an instantiation entry of their own.
enum class Kind { ME, CS, CS_EVENT_MODE, SE };

// One logged call, with its strings copied so that tests can compare them after the callback has
// returned.
struct Message {
  fmi3Status status;
  std::string category, text;
};

void on_log(fmi3InstanceEnvironment env, fmi3Status status, fmi3String category,
            fmi3String message) {
  // env is the address of the log member of the Fmi3 that made the instance.
  static_cast<std::vector<Message>*>(env)->push_back({status, category, message});
}

// One instance of a kit model created through the instantiation entry of its kind, its
// resources written beside it; every setting may be changed (no dependency data).
struct Fmi3 {
  testkit::TempDir dir;
  std::vector<Message> log;
  fmi3Instance handle = nullptr;
  const qbx_kit_model* model = nullptr;

  // The checks are EXPECT because googletest's fatal assertions cannot be used in a constructor.
  // After a failed instantiation the object therefore exists with a null handle.
  Fmi3(const qbx_kit_model& m, Kind kind, const fr::Selection& selection = {}) : model(&m) {
    fr::Options options;
    options.paramdeps.global_flag = 0;
    EXPECT_TRUE(fr::write(m, dir.path(), options));
    fr::select(m, selection);
    const std::string path = dir.path();
    const char* res = path.c_str();
    switch (kind) {
      case Kind::ME:
        // Logging is switched on, as many tests compare the logged texts or require that there are
        // none.
        handle = qbx_fmi3InstantiateModelExchange("me", m.guid, res, false, true, &log, on_log);
        break;
      case Kind::CS:
      case Kind::CS_EVENT_MODE:
        handle = qbx_fmi3InstantiateCoSimulation("cs", m.guid, res, false, true,
                                                 kind == Kind::CS_EVENT_MODE, false, nullptr, 0,
                                                 &log, on_log, nullptr);
        break;
      case Kind::SE:
        handle = qbx_fmi3InstantiateScheduledExecution("se", m.guid, res, false, true, &log,
                                                       on_log, nullptr, nullptr, nullptr);
        break;
    }
    EXPECT_NE(handle, nullptr);
  }
  // Runs before dir and log are destroyed, so both outlive the instance that was given them.
  ~Fmi3() { qbx_fmi3FreeInstance(handle); }
  // A copy would free the same handle twice, and the instance holds the address of this object's
  // log.
  Fmi3(const Fmi3&) = delete;
  Fmi3& operator=(const Fmi3&) = delete;

  capi::Component& c() const { return *capi::component(handle); }
  std::uint32_t state() const { return c().machine.state; }
  // Gives writable access to the core's state, past the entries. Tests use it to choose a
  // structural parameter or to make the core's record of the mode disagree with the machine.
  quarbel_simulation_runtime::fmi::CoreState& core() const {
    return c().native->instance()->state_for_setup();
  }
  // Reads model memory at an offset from the instance's base. A failed read gives NaN, which
  // compares unequal to everything, so that an EXPECT_EQ on it fails.
  double f64(std::uint32_t address) const {
    auto v = driver::read_f64(*core().engine, core().base + address);
    return v ? *v : std::nan("");
  }
  std::int32_t i32(std::uint32_t address) const {
    auto v = driver::read_i32(*core().engine, core().base + address);
    // A failed read gives -999, a value that the tests do not expect of a count or flag.
    return v ? *v : -999;
  }
  // The first value reference of each base type (Real, Integer, Boolean, String).
  std::array<std::uint32_t, 4> offsets() const {
    return quarbel_simulation_runtime::fmi2_capi::vr_offsets(*c().native->sim_data()->model);
  }
  // Reads the k-th Integer variable from the instance directly and not through an FMI entry, so
  // the call-sequence machine plays no part in it. -999 marks a failed read.
  std::int32_t integer(std::uint32_t k) const {
    auto v = c().native->instance()->get_int32(std::vector<std::uint32_t>{offsets()[1] + k});
    return v.ok() && v.value.size() == 1 ? v.value[0] : -999;
  }
  // Goes through fmi3GetFloat64 and so needs a state in which getters are allowed. If the call
  // fails, the test is marked as failed and the result may still be NaN.
  double real(std::uint32_t vr) {
    double v = std::nan("");
    EXPECT_EQ(qbx_fmi3GetFloat64(handle, &vr, 1, &v, 1), fmi3OK);
    return v;
  }
  // Time is the variable at address 0 of the model memory. The clock references of the two-clock
  // model are counted back from it.
  std::uint32_t time_vr() const {
    const auto& entries = core().vrs.entries;
    for (std::uint32_t v = 0; v < entries.size(); ++v) {
      if (!entries[v].empty() && entries[v].address == 0) return v;
    }
    return 0;
  }
  // Stops at the first status that is not OK and returns it, so a Warning from the first call also
  // ends it, with the instance not taken out of initialization.
  fmi3Status initialize() {
    if (fmi3Status s = qbx_fmi3EnterInitializationMode(handle, false, 0.0, 0.0, false, 0.0);
        s != fmi3OK) {
      return s;
    }
    return qbx_fmi3ExitInitializationMode(handle);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Message& m : log) out.push_back(m.text);
    return out;
  }
};

std::string refusal(const std::string& name, const std::string& where) {
  return name + ": Illegal call sequence. " + name + " is not allowed in " + where + ".";
}

// ---- Scheduled execution on the two-clock model.

TEST(ScheduledExecution, InitializationEndsInClockActivationMode) {
  Fmi3 f(qbx_kit_two_clocks, Kind::SE);
  ASSERT_EQ(f.initialize(), fmi3OK);
  EXPECT_EQ(f.state(), sm::CLOCK_ACTIVATION_MODE);
}

// Activates the first clock three times and follows each activation through the clock records in
// model memory, the partition's result and the update counter.
TEST(ScheduledExecution, APeriodicActivationCountsAndRunsItsPartitionAndTheUpdate) {
  Fmi3 f(qbx_kit_two_clocks, Kind::SE);
  ASSERT_EQ(f.initialize(), fmi3OK);
  const auto& layout = f.core().layout;
  // The reference arithmetic below relies on two clocks placed directly before time.
  ASSERT_EQ(layout.base_clock_count, 2u);
  const std::uint32_t clock0 = f.time_vr() - 2;
  // Offsets within a base-clock record, as the checks use them: 0 the fixed interval, 8 the
  // interval of the latest activation, 16 its time, 24 the activation count.
  const std::uint32_t record = layout.base_clock_off;
  const std::uint32_t sub = layout.subclock_off;  // sub-clock record 0 belongs to clock 0
  // Counts are compared with their values after initialization, so the test does not assume that
  // they start at zero.
  const std::int32_t count0 = f.i32(record + 24);
  const std::int32_t updates = f.integer(2);
  const std::uint32_t sampled = f.offsets()[0];
  for (int k = 1; k <= 3; ++k) {
    const double t = 0.1 * k;
    const double unset = -1.0;
    // sampled is overwritten with a value that ticks / 10 cannot give for a positive ticks. If the
    // partition did not run, the -1 would remain and be noticed.
    ASSERT_EQ(qbx_fmi3SetFloat64(f.handle, &sampled, 1, &unset, 1), fmi3OK);
    // The activation word is set before, cleared by the activation.
    ASSERT_TRUE(driver::write_i32(*f.core().engine, f.core().base + layout.clock_fire_off, 1));
    ASSERT_EQ(qbx_fmi3ActivateModelPartition(f.handle, clock0, t), fmi3OK) << k;
    EXPECT_EQ(f.i32(record + 24), count0 + k);
    EXPECT_EQ(f.f64(record + 8), f.f64(record)) << "the fixed interval";
    EXPECT_EQ(f.f64(record), 0.1);
    // Exact comparison is right although 0.1 * 3 is not exactly 0.3: the same double t was passed
    // in and must be stored unchanged.
    EXPECT_EQ(f.f64(record + 16), t);
    EXPECT_EQ(f.f64(0), t);
    EXPECT_EQ(f.f64(sub), 0.1);
    EXPECT_EQ(f.f64(sub + 8), t);
    EXPECT_EQ(f.i32(layout.clock_fire_off), 0);
    // The partition ran (sampled is computed from ticks again), the update once more.
    EXPECT_GE(f.integer(0), 1) << "ticks";
    // The expected value comes from the counter just read; with ticks at 3, sampled must be 0.3.
    EXPECT_EQ(f.real(sampled), f.integer(0) / 10.0) << "sampled";
    EXPECT_EQ(f.integer(2), updates + k) << "updates";
    EXPECT_EQ(f.integer(3), 0) << "updatedClock";
  }
  // texts()[0] would be out of range on an empty log, but googletest evaluates the streamed
  // message only when the check fails, and then there is at least one entry.
  EXPECT_TRUE(f.log.empty()) << f.texts()[0];
}

// Uses the second clock, whose interval is not fixed but measured: each activation after the first
// must record its own time less the previous one.
TEST(ScheduledExecution, AnEventClockTakesTheTimeSinceItsPreviousActivation) {
  Fmi3 f(qbx_kit_two_clocks, Kind::SE);
  ASSERT_EQ(f.initialize(), fmi3OK);
  const auto& layout = f.core().layout;
  const std::uint32_t clock1 = f.time_vr() - 1;
  // The second base-clock record starts 40 bytes after the first, and the second sub-clock record
  // below 24 bytes after its first.
  const std::uint32_t record = layout.base_clock_off + 40;
  const std::uint32_t sub = layout.subclock_off + 24;  // sub-clock record 1 of clock 1
  const std::int32_t sub_count = f.i32(sub + 16);
  const double times[] = {0.05, 0.17, 0.30};
  // The first activation has no previous one: the fixed interval (none, 0) stands.
  const double intervals[] = {f.f64(record), 0.17 - 0.05, 0.30 - 0.17};
  const std::int32_t updates = f.integer(2);
  const std::uint32_t event_time = f.offsets()[0] + 1;
  for (int k = 0; k < 3; ++k) {
    // The -1 would still be in eventTime if the activation updated the records without running the
    // partition.
    const double unset = -1.0;
    ASSERT_EQ(qbx_fmi3SetFloat64(f.handle, &event_time, 1, &unset, 1), fmi3OK);
    ASSERT_EQ(qbx_fmi3ActivateModelPartition(f.handle, clock1, times[k]), fmi3OK) << k;
    EXPECT_EQ(f.i32(record + 24), k + 1);
    EXPECT_EQ(f.f64(record + 8), intervals[k]) << k;
    EXPECT_EQ(f.f64(record + 16), times[k]);
    EXPECT_EQ(f.i32(sub + 16), sub_count + k + 1);
    EXPECT_EQ(f.f64(sub), intervals[k]);
    EXPECT_EQ(f.f64(sub + 8), times[k]);
    EXPECT_EQ(f.real(event_time), times[k]) << "eventTime: the partition ran";
    // Unlike the periodic clock, where the counter grows by one per activation, it must stay at
    // its starting value through all three.
    EXPECT_EQ(f.integer(2), updates) << "an event clock has no update call";
  }
}

TEST(ScheduledExecution, AReferenceThatNamesNoClockIsRefused) {
  Fmi3 f(qbx_kit_two_clocks, Kind::SE);
  ASSERT_EQ(f.initialize(), fmi3OK);
  const std::uint32_t time = f.time_vr();
  // The clocks occupy time - 2 and time - 1, so time and time - 3 test both edges of that range; 0
  // and 100000 are far from it on either side.
  for (const std::uint32_t vr : {time, time - 3, 0u, 100000u}) {
    f.log.clear();
    EXPECT_EQ(qbx_fmi3ActivateModelPartition(f.handle, vr, 0.1), fmi3Error);
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_EQ(f.log[0].text, "fmi3ActivateModelPartition: value reference " +
                                 std::to_string(vr) + " is not a Clock of this FMU");
    EXPECT_EQ(f.log[0].category, "logStatusError");
    // A bad argument is not a sequence error: the call fails, but the instance stays usable, and
    // the loop goes on with the same one.
    EXPECT_EQ(f.state(), sm::CLOCK_ACTIVATION_MODE);
  }
}

TEST(ScheduledExecution, OtherInterfacesCannotActivateAPartition) {
  Fmi3 f(qbx_kit_two_clocks, Kind::CS);
  ASSERT_EQ(f.initialize(), fmi3OK);
  EXPECT_EQ(qbx_fmi3ActivateModelPartition(f.handle, f.time_vr() - 2, 0.1), fmi3Error);
  // The state is checked before the interface, so the refusal names Step Mode and not "this
  // interface".
  EXPECT_EQ(f.texts(), std::vector<std::string>{refusal("fmi3ActivateModelPartition",
                                                        "Step Mode")});
  EXPECT_EQ(f.state(), sm::ERROR);
}

// ---- Configuration Mode.

TEST(ConfigurationMode, AnFmuWithoutAStructuralParameterRefusesIt) {
  Fmi3 f(qbx_kit_decay, Kind::CS);
  // 0 is the core's mark for having no structural parameter, which is what the refusal rests on.
  ASSERT_EQ(f.core().dae_mode_vr, 0u);
  EXPECT_EQ(qbx_fmi3EnterConfigurationMode(f.handle), fmi3Error);
  EXPECT_EQ(f.texts(), std::vector<std::string>{refusal("fmi3EnterConfigurationMode",
                                                        "an FMU without a structural parameter")});
  EXPECT_EQ(f.log[0].category, "logStatusError");
  EXPECT_EQ(f.state(), sm::ERROR);
}

TEST(ConfigurationMode, OnlyTheStructuralParameterMayBeSetInIt) {
  Fmi3 f(qbx_kit_decay, Kind::ME);
  const std::uint32_t k = f.offsets()[0] + 2;  // the parameter after x and der(x)
  // The kit model has no structural parameter of its own, so an ordinary parameter is declared to
  // be one directly in the core.
  f.core().dae_mode_vr = k;
  ASSERT_EQ(qbx_fmi3EnterConfigurationMode(f.handle), fmi3OK);
  EXPECT_EQ(f.state(), sm::CONFIGURATION_MODE);
  // The same reference twice checks that repeated references are accepted as long as each one is
  // the structural parameter.
  const fmi3ValueReference twice[] = {k, k};
  const double values[] = {0.25, 0.75};
  EXPECT_EQ(qbx_fmi3SetFloat64(f.handle, twice, 2, values, 2), fmi3OK);
  // A getter is refused in Configuration Mode.
  double v = 0.0;
  EXPECT_EQ(qbx_fmi3GetFloat64(f.handle, twice, 1, &v, 1), fmi3Error);
  EXPECT_EQ(f.state(), sm::ERROR);
  // The log holds this one refusal, which also shows that the set before it logged nothing.
  EXPECT_EQ(f.texts(), std::vector<std::string>{refusal("fmi3GetFloat64", "Configuration Mode")});
  ASSERT_EQ(qbx_fmi3Reset(f.handle), fmi3OK);
  EXPECT_EQ(f.state(), sm::INSTANTIATED);

  // Set again after the reset, so that the second half does not depend on whether fmi3Reset keeps
  // the field.
  f.core().dae_mode_vr = k;
  ASSERT_EQ(qbx_fmi3EnterConfigurationMode(f.handle), fmi3OK);
  // One foreign reference is enough to refuse the whole call, even though the first one is
  // allowed.
  const fmi3ValueReference mixed[] = {k, 0};
  f.log.clear();
  EXPECT_EQ(qbx_fmi3SetFloat64(f.handle, mixed, 2, values, 2), fmi3Error);
  EXPECT_EQ(f.state(), sm::ERROR);
  EXPECT_EQ(f.texts(),
            std::vector<std::string>{refusal(
                "fmi3SetFloat64", "Configuration Mode, except for a structural parameter,")});
}

// The mode is recorded twice, in the machine and in the core. This test makes the core claim the
// mode while the machine is in Instantiated; the next one does the reverse.
TEST(ConfigurationMode, ExitReturnsToInstantiatedAndTheCoreRefusesASecondEntry) {
  Fmi3 f(qbx_kit_decay, Kind::CS);
  const std::uint32_t k = f.offsets()[0] + 2;
  f.core().dae_mode_vr = k;
  ASSERT_EQ(qbx_fmi3EnterConfigurationMode(f.handle), fmi3OK);
  ASSERT_EQ(qbx_fmi3ExitConfigurationMode(f.handle), fmi3OK);
  EXPECT_EQ(f.state(), sm::INSTANTIATED);
  EXPECT_EQ(f.core().configuration_mode, 0);
  // The core's own record of the mode refuses an entry the machine would allow, and the
  // machine stays where it was.
  f.core().configuration_mode = 1;
  EXPECT_EQ(qbx_fmi3EnterConfigurationMode(f.handle), fmi3Error);
  EXPECT_EQ(f.texts(), std::vector<std::string>{
                           "fmi3EnterConfigurationMode: only allowed in the Instantiated state"});
  // A refusal by the core returns Error but does not move the machine, in contrast to a refusal by
  // the machine itself, which puts it into Error.
  EXPECT_EQ(f.state(), sm::INSTANTIATED);
  // Now the machine refuses: its state decides before the core is asked, so the core's record of 1
  // does not help.
  f.log.clear();
  EXPECT_EQ(qbx_fmi3ExitConfigurationMode(f.handle), fmi3Error);
  EXPECT_EQ(f.texts(), std::vector<std::string>{refusal("fmi3ExitConfigurationMode",
                                                        "Instantiated")});
}

TEST(ConfigurationMode, ExitWithoutTheCoresRecordIsRefusedByTheCore) {
  Fmi3 f(qbx_kit_decay, Kind::CS);
  f.core().dae_mode_vr = f.offsets()[0] + 2;
  ASSERT_EQ(qbx_fmi3EnterConfigurationMode(f.handle), fmi3OK);
  // The machine still allows the exit, and only the core objects; the different message shows
  // which of the two refused.
  f.core().configuration_mode = 0;
  EXPECT_EQ(qbx_fmi3ExitConfigurationMode(f.handle), fmi3Error);
  EXPECT_EQ(f.texts(),
            std::vector<std::string>{"fmi3ExitConfigurationMode: not in Configuration Mode"});
  EXPECT_EQ(f.state(), sm::CONFIGURATION_MODE);
}

// ---- Model exchange, event mode, derivatives.

TEST(ModelExchange, TheCountsAreTheLayoutsAndNeedAPointer) {
  struct Case {
    const qbx_kit_model* model;
    size_t states, indicators;
  };
  for (const Case& k : {Case{&qbx_kit_decay, 1, 0}, Case{&qbx_kit_bouncing_ball, 2, 1}}) {
    Fmi3 f(*k.model, Kind::ME);
    // Decay has no event indicator, so its count of 0 must really be written over the 99.
    size_t n = 99, m = 99;
    EXPECT_EQ(qbx_fmi3GetNumberOfContinuousStates(f.handle, &n), fmi3OK);
    EXPECT_EQ(qbx_fmi3GetNumberOfEventIndicators(f.handle, &m), fmi3OK);
    EXPECT_EQ(n, k.states) << k.model->name;
    EXPECT_EQ(m, k.indicators) << k.model->name;
    EXPECT_EQ(qbx_fmi3GetNumberOfContinuousStates(f.handle, nullptr), fmi3Error);
    EXPECT_EQ(qbx_fmi3GetNumberOfEventIndicators(f.handle, nullptr), fmi3Error);
    // A null pointer gives a silent Error, and the machine stays in Instantiated.
    EXPECT_TRUE(f.log.empty());
    EXPECT_EQ(f.state(), sm::INSTANTIATED);
  }
}

// Passes right and wrong counts and null arrays to the model exchange entries in Event Mode, then
// in Continuous-Time Mode. The wrong calls must fail without a message and without leaving the
// mode, or the calls after them would be refused.
TEST(ModelExchange, TheArrayEntriesCheckTheirCounts) {
  Fmi3 f(qbx_kit_bouncing_ball, Kind::ME);
  ASSERT_EQ(f.initialize(), fmi3OK);
  // Three places, so that asking for one value too many stays within the array whatever the entry
  // does.
  double x[3] = {7, 7, 7};
  EXPECT_EQ(qbx_fmi3GetContinuousStates(f.handle, x, 2), fmi3OK);
  EXPECT_EQ(x[0], 1.0);  // h
  EXPECT_EQ(x[1], 0.0);  // v
  EXPECT_EQ(qbx_fmi3GetContinuousStates(f.handle, x, 3), fmi3Error);
  EXPECT_EQ(qbx_fmi3GetContinuousStateDerivatives(f.handle, x, 2), fmi3OK);
  EXPECT_EQ(x[0], 0.0);
  EXPECT_DOUBLE_EQ(x[1], -9.81);
  EXPECT_EQ(qbx_fmi3GetContinuousStateDerivatives(f.handle, nullptr, 2), fmi3Error);
  EXPECT_EQ(qbx_fmi3GetEventIndicators(f.handle, x, 1), fmi3OK);
  EXPECT_EQ(x[0], 1.0);
  EXPECT_EQ(qbx_fmi3GetNominalsOfContinuousStates(f.handle, x, 2), fmi3OK);
  EXPECT_EQ(x[0], 1.0);
  EXPECT_EQ(qbx_fmi3GetNominalsOfContinuousStates(f.handle, x, 1), fmi3Error);
  ASSERT_EQ(qbx_fmi3EnterContinuousTimeMode(f.handle), fmi3OK);
  EXPECT_EQ(qbx_fmi3SetContinuousStates(f.handle, nullptr, 2), fmi3Error);
  // The first derivative is that of h, which is v. After v is set to -1.0, the derivative read
  // below must be -1.0 and no longer the 0.0 of the start.
  const double y[2] = {0.5, -1.0};
  EXPECT_EQ(qbx_fmi3SetContinuousStates(f.handle, y, 2), fmi3OK);
  EXPECT_EQ(qbx_fmi3SetTime(f.handle, 0.25), fmi3OK);
  EXPECT_EQ(qbx_fmi3GetContinuousStateDerivatives(f.handle, x, 2), fmi3OK);
  EXPECT_EQ(x[0], -1.0);
  // Both start as true, so the check fails if the entry leaves them unwritten.
  fmi3Boolean enter = true, terminate = true;
  EXPECT_EQ(qbx_fmi3CompletedIntegratorStep(f.handle, true, &enter, &terminate), fmi3OK);
  EXPECT_FALSE(enter || terminate);
  EXPECT_EQ(qbx_fmi3CompletedIntegratorStep(f.handle, true, nullptr, nullptr), fmi3OK);
  EXPECT_TRUE(f.log.empty());
}

TEST(Float64, AnArrayValueReferenceReadsAllItsElementsOrNothing) {
  // The oscillator's states x and v as one array variable of two elements at x's reference.
  fr::Selection selection;
  // Reference 0 is declared as an array of 2 elements, so one value reference stands for two
  // values in the calls below.
  selection.arrays = {{0, 2}};
  Fmi3 f(qbx_kit_oscillator, Kind::ME, selection);
  ASSERT_EQ(f.initialize(), fmi3OK);
  const fmi3ValueReference x = f.offsets()[0];
  double out[2] = {-7.0, -7.0};
  // One reference is passed, but it needs two values. The call must fail before it writes
  // anything, so out keeps its -7.0.
  EXPECT_EQ(qbx_fmi3GetFloat64(f.handle, &x, 1, out, 1), fmi3Error);
  EXPECT_EQ(out[0], -7.0);
  EXPECT_EQ(qbx_fmi3GetFloat64(f.handle, &x, 1, out, 2), fmi3OK);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 0.0);
  const double set[2] = {0.25, 0.5};
  EXPECT_EQ(qbx_fmi3SetFloat64(f.handle, &x, 1, set, 2), fmi3OK);
  EXPECT_EQ(qbx_fmi3GetFloat64(f.handle, &x, 1, out, 2), fmi3OK);
  EXPECT_EQ(out[0], 0.25);
  EXPECT_EQ(out[1], 0.5);
}

TEST(EventMode, ACoSimulationWithoutEventModeRefusesItInStepMode) {
  Fmi3 f(qbx_kit_decay, Kind::CS);
  ASSERT_EQ(f.initialize(), fmi3OK);
  ASSERT_EQ(f.state(), sm::STEP_MODE);
  // The instance was created without event mode, so entering it from Step Mode is a sequence error
  // and costs the instance its state.
  EXPECT_EQ(qbx_fmi3EnterEventMode(f.handle), fmi3Error);
  EXPECT_EQ(f.texts(), std::vector<std::string>{refusal("fmi3EnterEventMode", "Step Mode")});
  EXPECT_EQ(f.state(), sm::ERROR);
}

TEST(EventMode, EachInterfaceEntersItFromItsOwnMode) {
  {
    Fmi3 f(qbx_kit_decay, Kind::CS_EVENT_MODE);
    ASSERT_EQ(f.initialize(), fmi3OK);
    EXPECT_EQ(f.state(), sm::EVENT_MODE);
    ASSERT_EQ(qbx_fmi3EnterStepMode(f.handle), fmi3OK);
    // The core keeps an event mode flag of its own, which must be cleared along with the machine's
    // change of state.
    EXPECT_EQ(f.core().event_mode, 0);
    ASSERT_EQ(qbx_fmi3EnterEventMode(f.handle), fmi3OK);
    EXPECT_EQ(f.state(), sm::EVENT_MODE);
  }
  {
    Fmi3 f(qbx_kit_decay, Kind::ME);
    ASSERT_EQ(f.initialize(), fmi3OK);
    EXPECT_EQ(f.state(), sm::EVENT_MODE);
    ASSERT_EQ(qbx_fmi3EnterContinuousTimeMode(f.handle), fmi3OK);
    ASSERT_EQ(qbx_fmi3EnterEventMode(f.handle), fmi3OK);
    EXPECT_EQ(f.state(), sm::EVENT_MODE);
    // The flags start as true so that the false results checked below must have been written by
    // the entry. No next event time is defined, so next is left unchecked.
    fmi3Boolean again = true, terminate = true, nominals = true, values = true, defined = true;
    double next = -1.0;
    ASSERT_EQ(qbx_fmi3UpdateDiscreteStates(f.handle, &again, &terminate, &nominals, &values,
                                           &defined, &next),
              fmi3OK);
    EXPECT_FALSE(again || terminate || defined);
    // All outputs may be null; a caller that needs none of them still gets OK.
    EXPECT_EQ(qbx_fmi3UpdateDiscreteStates(f.handle, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr),
              fmi3OK);
    EXPECT_EQ(qbx_fmi3EvaluateDiscreteStates(f.handle), fmi3OK);
  }
}

TEST(Derivatives, TheCountRulesOfTheDirectionalAndAdjointEntries) {
  Fmi3 f(qbx_kit_decay, Kind::ME);
  ASSERT_EQ(f.initialize(), fmi3OK);
  // The unknown is der(x) and the known is x, the second and the first Real of the model.
  const fmi3ValueReference der[] = {f.offsets()[0] + 1}, x[] = {f.offsets()[0]};
  const double seed[] = {1.0};
  // Three places, for the largest sensitivity count among the cases.
  double out[3] = {0, 0, 0};
  using Fn = fmi3Status (*)(fmi3Instance, const fmi3ValueReference*, size_t,
                            const fmi3ValueReference*, size_t, const fmi3Float64*, size_t,
                            fmi3Float64*, size_t);
  struct Case {
    size_t n_unknowns, n_seed;
    const double* seed;
    size_t n_sensitivity;
    // In the directional column fmi3Fatal is a marker and not an expectation: it stands for the
    // core's own answer, which is put in below.
    fmi3Status directional, adjoint;
  };
  const Case cases[] = {
      {0, 0, seed, 0, fmi3OK, fmi3OK},        // the empty request
      {0, 0, seed, 3, fmi3Error, fmi3Error},  // sensitivities of no unknown
      {1, 1, nullptr, 1, fmi3Error, fmi3Error},
      {1, 1, seed, 1, fmi3Fatal, fmi3Error},  // adjoints are not computed; see below
      {1, 1, seed, 2, fmi3Error, fmi3Error},  // one unknown, two places
  };
  // The kit model has no symbolic Jacobian: a well-formed directional request gets the core's
  // own answer.
  const auto core = f.c().native->instance()->get_directional_derivative(
      std::vector<std::uint32_t>{der[0]}, std::vector<std::uint32_t>{x[0]},
      std::vector<double>{1.0});
  // Asking the core directly keeps the test from fixing one particular status; it only requires
  // that the entry passes the core's status on.
  const fmi3Status by_core = core.ok() ? fmi3OK : static_cast<fmi3Status>(core.status);
  // Taken by copy so that the marker can be replaced without changing the table.
  for (Case k : cases) {
    if (k.directional == fmi3Fatal) k.directional = by_core;
    for (const auto& [fn, expected] :
         {std::pair<Fn, fmi3Status>{qbx_fmi3GetDirectionalDerivative, k.directional},
          std::pair<Fn, fmi3Status>{qbx_fmi3GetAdjointDerivative, k.adjoint}}) {
      // One known is passed even in the rows with no unknowns, so the first row shows that a
      // request counts as empty when the unknowns, seeds and sensitivities are all zero in number.
      EXPECT_EQ(fn(f.handle, der, k.n_unknowns, x, 1, k.seed, k.n_seed, out, k.n_sensitivity),
                expected)
          << k.n_unknowns << " unknowns, " << k.n_sensitivity << " sensitivities";
    }
  }
  // None of the failed requests may have moved the machine.
  EXPECT_EQ(f.state(), sm::EVENT_MODE);
}

TEST(Dependencies, TheirCountIsAlwaysRefusedWithoutAMessage) {
  Fmi3 f(qbx_kit_decay, Kind::ME);
  // The 7 must survive all four calls, which shows that the output is not touched on refusal.
  size_t n = 7;
  const auto ask = [&] {
    return qbx_fmi3GetNumberOfVariableDependencies(f.handle, f.offsets()[0], &n);
  };
  EXPECT_EQ(ask(), fmi3Error);
  ASSERT_EQ(qbx_fmi3EnterInitializationMode(f.handle, false, 0.0, 0.0, false, 0.0), fmi3OK);
  EXPECT_EQ(ask(), fmi3Error);
  ASSERT_EQ(qbx_fmi3ExitInitializationMode(f.handle), fmi3OK);
  EXPECT_EQ(ask(), fmi3Error);
  ASSERT_EQ(qbx_fmi3Terminate(f.handle), fmi3OK);
  EXPECT_EQ(ask(), fmi3Error);
  EXPECT_EQ(n, 7u);
  EXPECT_TRUE(f.log.empty());
  // The errors come from the entry and not from the sequence check, so the instance passes through
  // its normal states to the end.
  EXPECT_EQ(f.state(), sm::TERMINATED);
}

// ---- Model errors inside the entries.

constexpr char DECAY[] = "Decay";
// The replacement below raises only while armed.
bool ARMED = false;

// The replaced callback, raising a runtime error by a jump while armed: the way generated code
// and the operators leave on an error whatever the error stage.
int raising_when_armed(SIM_DATA* data, THREAD_DATA* td) {
  // throwStreamPrint leaves by a jump and does not return here, so the caller sees no return
  // value.
  if (ARMED) throwStreamPrint(td, "the model raised an error while armed");
  // While disarmed the variant passes on to the callback it replaced and so behaves like the plain
  // model. Without one it reports success with 0.
  return kit_variant::REPLACED != nullptr ? kit_variant::REPLACED(data, td) : 0;
}

// Arms the callback for one scope. The destructor disarms it however the scope is left, so later
// calls and tests do not meet a model that still raises. It cannot be copied, because the end of a
// copy would disarm too early.
struct Armed {
  Armed() { ARMED = true; }
  ~Armed() { ARMED = false; }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

// A model that raises inside an entry that evaluates it gets an error status back, never the end
// of the process; the machine keeps its state, the same call succeeds once the model stops
// raising, and Reset and FreeInstance work afterwards.
TEST(ModelError, AnEntryThatEvaluatesTheModelReturnsAnErrorStatus) {
  // Static, because the rows point to these models and every Fmi3 keeps such a pointer. The first
  // variant raises when derivatives are evaluated, the second in the callback that the discrete
  // update reaches.
  static const qbx_kit_model ode =
      kit_variant::variant<DECAY, &CALLBACKS::functionODE, raising_when_armed>();
  static const qbx_kit_model dae =
      kit_variant::variant<DECAY, &CALLBACKS::functionDAE, raising_when_armed>();
  // Decay: x (first real), der(x) = -0.5 x (second real).
  struct Row {
    const char* name;
    const qbx_kit_model* model;
    Kind kind;
    bool continuous_time;
    fmi3Status raised;
    // The call after x := 2, with der(x) where it reads one.
    fmi3Status (*call)(Fmi3& f, double* der);
  };
  const Row rows[] = {
      {"LazyRead", &ode, Kind::ME, false, fmi3Error,
       [](Fmi3& f, double* der) {
         // Reads der(x) after x was changed, so this getter has to evaluate the model before it
         // can answer.
         const std::uint32_t vr = f.offsets()[0] + 1;
         return qbx_fmi3GetFloat64(f.handle, &vr, 1, der, 1);
       }},
      {"DerivativesInEventMode", &ode, Kind::ME, false, fmi3Error,
       [](Fmi3& f, double* der) { return qbx_fmi3GetContinuousStateDerivatives(f.handle, der, 1); }},
      {"DerivativesInContinuousTimeMode", &ode, Kind::ME, true, fmi3Error,
       [](Fmi3& f, double* der) { return qbx_fmi3GetContinuousStateDerivatives(f.handle, der, 1); }},
      {"UpdateDiscreteStates", &dae, Kind::ME, false, fmi3Error,
       [](Fmi3& f, double*) {
         // One variable receives all five flags, since only the status matters here.
         fmi3Boolean b = false;
         double next = 0.0;
         return qbx_fmi3UpdateDiscreteStates(f.handle, &b, &b, &b, &b, &b, &next);
       }},
      {"DoStep", &ode, Kind::CS, false, fmi3Error,
       [](Fmi3& f, double*) {
         fmi3Boolean b = false;
         double last = 0.0;
         return qbx_fmi3DoStep(f.handle, 0.0, 0.1, true, &b, &b, &b, &last);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fmi3 f(*row.model, row.kind);
    ASSERT_EQ(f.initialize(), fmi3OK);
    if (row.continuous_time) {
      ASSERT_EQ(qbx_fmi3EnterContinuousTimeMode(f.handle), fmi3OK);
    }
    // Remembered because the rows start from different modes, and a model error must leave each
    // one where it was.
    const std::uint32_t before = f.state();
    const std::uint32_t x = f.offsets()[0];
    const double two = 2.0;
    double der = 7.0;
    // Changing x makes the stored derivative out of date, which forces the armed call to evaluate
    // and so to meet the error.
    if (row.kind == Kind::ME) {
      ASSERT_EQ(qbx_fmi3SetFloat64(f.handle, &x, 1, &two, 1), fmi3OK);
    }
    {
      // The inner scope ends the arming before the state is checked and the call is repeated.
      const Armed armed;
      EXPECT_EQ(row.call(f, &der), row.raised);
    }
    EXPECT_EQ(f.state(), before);
    if (row.kind == Kind::ME) {
      // The same call again, the model no longer raising: der(x) = -0.5 * 2.
      ASSERT_EQ(qbx_fmi3SetFloat64(f.handle, &x, 1, &two, 1), fmi3OK);
      ASSERT_EQ(row.call(f, &der), fmi3OK);
      // The discrete update does not use its der argument, which therefore still holds the initial
      // 7.0.
      if (row.name != std::string("UpdateDiscreteStates")) {
        EXPECT_EQ(der, -1.0);
      }
    }
    // The reset must work after an error too, and it must also undo x = 2, as the final checks
    // expect the start value 1.
    ASSERT_EQ(qbx_fmi3Reset(f.handle), fmi3OK);
    EXPECT_EQ(f.state(), sm::INSTANTIATED);
    ASSERT_EQ(f.initialize(), fmi3OK);
    if (row.kind == Kind::CS) {
      fmi3Boolean b = false;
      double last = 0.0;
      ASSERT_EQ(qbx_fmi3DoStep(f.handle, 0.0, 0.5, true, &b, &b, &b, &last), fmi3OK);
      // With x starting at 1 and der(x) = -0.5 x, the value at 0.5 is exp(-0.5 * 0.5) =
      // exp(-0.25), about 0.7788; the tolerance allows for the integration error.
      EXPECT_NEAR(f.real(x), std::exp(-0.25), 1e-5);
    } else {
      // The derivative from the start value is -0.5 * 1; had x = 2 survived the reset, it would be
      // -1.
      EXPECT_EQ(f.real(x + 1), -0.5);
    }
  }
}

// The spatialDistribution() profile of a state saved before the initialization is not one the
// running operator can read: restoring that state raises inside the restore's evaluation. The
// restore answers Error; the instance then takes a state saved while running and gives its
// values, and Reset works.
TEST(ModelError, ARestoreWhoseEvaluationRaisesReturnsError) {
  Fmi3 f(qbx_kit_delay_spatial, Kind::ME);
  // early is taken before initialization and running after it. Both come from f and are freed
  // through f before its reset.
  fmi3FMUState early = nullptr, running = nullptr;
  ASSERT_EQ(qbx_fmi3GetFMUState(f.handle, &early), fmi3OK);
  ASSERT_EQ(f.initialize(), fmi3OK);
  ASSERT_EQ(qbx_fmi3GetFMUState(f.handle, &running), fmi3OK);
  // What the running state gives in an instance that never saw the error.
  Fmi3 g(qbx_kit_delay_spatial, Kind::ME);
  ASSERT_EQ(g.initialize(), fmi3OK);
  // A state saved by one instance is restored into another of the same model, which gives
  // reference values untouched by the failed restore.
  ASSERT_EQ(qbx_fmi3SetFMUState(g.handle, running), fmi3OK);
  const std::uint32_t first = f.offsets()[0];
  std::vector<double> expected;
  for (std::uint32_t k = 0; k < 5; ++k) expected.push_back(g.real(first + k));
  EXPECT_EQ(qbx_fmi3SetFMUState(f.handle, early), fmi3Error);
  // The same instance must accept a good state directly after the failed restore, without a reset
  // in between.
  EXPECT_EQ(qbx_fmi3SetFMUState(f.handle, running), fmi3OK);
  for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(f.real(first + k), expected[k]) << k;
  EXPECT_EQ(qbx_fmi3FreeFMUState(f.handle, &early), fmi3OK);
  EXPECT_EQ(qbx_fmi3FreeFMUState(f.handle, &running), fmi3OK);
  ASSERT_EQ(qbx_fmi3Reset(f.handle), fmi3OK);
  EXPECT_EQ(f.initialize(), fmi3OK);
}

// Without a handle there is no instance to log to or to move, so the returned status is all that
// can be checked. The output arguments are mostly valid, so that the Error is owed to the handle
// and not to a missing pointer.
TEST(NullHandle, EveryEntryRefusesItWithError) {
  double v = 0.0;
  size_t n = 0;
  fmi3Boolean b = false;
  EXPECT_EQ(qbx_fmi3EnterConfigurationMode(nullptr), fmi3Error);
  EXPECT_EQ(qbx_fmi3ExitConfigurationMode(nullptr), fmi3Error);
  EXPECT_EQ(qbx_fmi3EnterEventMode(nullptr), fmi3Error);
  EXPECT_EQ(qbx_fmi3EvaluateDiscreteStates(nullptr), fmi3Error);
  EXPECT_EQ(qbx_fmi3UpdateDiscreteStates(nullptr, &b, &b, &b, &b, &b, &v), fmi3Error);
  EXPECT_EQ(qbx_fmi3EnterContinuousTimeMode(nullptr), fmi3Error);
  EXPECT_EQ(qbx_fmi3CompletedIntegratorStep(nullptr, true, &b, &b), fmi3Error);
  EXPECT_EQ(qbx_fmi3SetTime(nullptr, 0.0), fmi3Error);
  EXPECT_EQ(qbx_fmi3SetContinuousStates(nullptr, &v, 1), fmi3Error);
  EXPECT_EQ(qbx_fmi3GetContinuousStates(nullptr, &v, 1), fmi3Error);
  EXPECT_EQ(qbx_fmi3GetContinuousStateDerivatives(nullptr, &v, 1), fmi3Error);
  EXPECT_EQ(qbx_fmi3GetEventIndicators(nullptr, &v, 1), fmi3Error);
  EXPECT_EQ(qbx_fmi3GetNominalsOfContinuousStates(nullptr, &v, 1), fmi3Error);
  EXPECT_EQ(qbx_fmi3GetNumberOfContinuousStates(nullptr, &n), fmi3Error);
  EXPECT_EQ(qbx_fmi3GetNumberOfEventIndicators(nullptr, &n), fmi3Error);
  EXPECT_EQ(qbx_fmi3EnterStepMode(nullptr), fmi3Error);
  EXPECT_EQ(qbx_fmi3DoStep(nullptr, 0.0, 0.1, false, &b, &b, &b, &v), fmi3Error);
  EXPECT_EQ(qbx_fmi3GetOutputDerivatives(nullptr, nullptr, 0, nullptr, nullptr, 0), fmi3Error);
  EXPECT_EQ(qbx_fmi3ActivateModelPartition(nullptr, 0, 0.0), fmi3Error);
  EXPECT_EQ(qbx_fmi3GetDirectionalDerivative(nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                             nullptr, 0),
            fmi3Error);
  EXPECT_EQ(qbx_fmi3GetAdjointDerivative(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                         0),
            fmi3Error);
  EXPECT_EQ(qbx_fmi3GetNumberOfVariableDependencies(nullptr, 0, &n), fmi3Error);
}

}  // namespace
