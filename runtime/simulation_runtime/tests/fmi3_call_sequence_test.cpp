// The call-sequence rules of the FMI 3 entries: every entry called in every state each interface
// reaches, on kit instances in this process. The states in which an entry is allowed are
// transcribed below per entry; they are compared with the FMI 3.0 standard's table (testkit's
// fmi_call_sequences), whose few differences are listed, and then checked entry by entry: an
// allowed call is not refused and leaves the machine in its row's state (on OK or Warning) or
// where it was, a refused one logs the refusal and leaves the machine in Error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "quarbel_simulation_runtime/fmi3_capi.hpp"
#include "quarbel_simulation_runtime/fmi3_entries.h"
#include "quarbel_testkit/fmi_call_sequences.hpp"
#include "quarbel_testkit/fmu_resources.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace capi = quarbel_simulation_runtime::fmi3_capi;
namespace sm = quarbel_fmi_state_machine::fmi3;
namespace fr = quarbel_testkit::fmu_resources;
namespace table = quarbel_testkit::fmi_call_sequences::fmi3;

// The interfaces in the order of the standard's table.
constexpr table::Interface INTERFACES[] = {table::ME, table::CS_EVENT_MODE, table::CS, table::SE};

// The states by the table's columns, then Error.
constexpr std::uint32_t STATES[] = {sm::INSTANTIATED,  sm::CONFIGURATION_MODE,
                                    sm::INITIALIZATION_MODE, sm::EVENT_MODE,
                                    sm::CONTINUOUS_TIME_MODE, sm::STEP_MODE,
                                    sm::CLOCK_ACTIVATION_MODE, sm::TERMINATED, sm::ERROR};

// A fixture serves one interface: the constructor writes the model's resources and instantiates
// it, reach() drives it to a state, and a test then makes its single call and looks at the machine
// and the log. The instance gets the address of log as its environment, so a Fixture must stay
// where it was built. The destructor body frees the handle before the members are destroyed, so
// dir and log are still there while the instance is being freed.
struct Fixture {
  testkit::TempDir dir;
  fmi3Instance handle = nullptr;
  std::vector<std::string> log;
  // Value reference that plays the structural parameter; the SetFloat64 entry writes it, because
  // Configuration Mode refuses a set of other references.
  fmi3ValueReference structural = 0;

  static void on_log(fmi3InstanceEnvironment env, fmi3Status, fmi3String, fmi3String message) {
    // env is the log address handed over at instantiation. The text is copied into a std::string,
    // so the entry does not depend on how long the caller keeps its buffer.
    static_cast<std::vector<std::string>*>(env)->push_back(message);
  }

  explicit Fixture(table::Interface interface) {
    // Scheduled execution needs a model with clocks to activate. The bouncing ball has two states
    // and one event indicator, which are the counts that the array calls in entries() pass.
    const qbx_kit_model& m = interface == table::SE ? qbx_kit_two_clocks : qbx_kit_bouncing_ball;
    fr::Options options;
    options.paramdeps.global_flag = 0;
    EXPECT_TRUE(fr::write(m, dir.path(), options));
    fr::select(m);
    const std::string path = dir.path();
    switch (interface) {
      case table::ME:
        // The second flag turns logging on. The tests recognize a refusal by its logged text, so
        // an instance with logging off would look as if it refused nothing.
        handle = qbx_fmi3InstantiateModelExchange("i", m.guid, path.c_str(), false, true, &log,
                                                  on_log);
        break;
      case table::CS_EVENT_MODE:
      case table::CS:
        // Both co-simulation kinds use this call and differ only in the event mode flag, which
        // decides whether leaving initialization ends in Event Mode or in Step Mode.
        handle = qbx_fmi3InstantiateCoSimulation("i", m.guid, path.c_str(), false, true,
                                                 interface == table::CS_EVENT_MODE, false,
                                                 nullptr, 0, &log, on_log, nullptr);
        break;
      case table::SE:
        handle = qbx_fmi3InstantiateScheduledExecution("i", m.guid, path.c_str(), false, true,
                                                       &log, on_log, nullptr, nullptr, nullptr);
        break;
    }
    EXPECT_NE(handle, nullptr);
    // Real value reference 1 stands for the structural parameter of Configuration Mode.
    structural = 1;
    // A dae_mode_vr of 0 means that there is no structural parameter, and Configuration Mode would
    // then be refused even from Instantiated. The null check is needed because EXPECT_NE above
    // does not stop the constructor and c() dereferences the component.
    if (handle != nullptr) c().native->instance()->state_for_setup().dae_mode_vr = structural;
  }
  // The test of fmi3FreeInstance frees the instance itself and sets handle to null, which keeps
  // this call from freeing it a second time.
  ~Fixture() { qbx_fmi3FreeInstance(handle); }

  capi::Component& c() const { return *capi::component(handle); }
  // Finds the time variable as the first non-empty entry at address 0 of the model memory. In the
  // two-clock model the clocks have the references just before it, so time_vr() - 2 is the first
  // clock. The fallback 0 cannot be told from a real reference 0.
  std::uint32_t time_vr() const {
    const auto& entries = c().native->instance()->state().vrs.entries;
    for (std::uint32_t v = 0; v < entries.size(); ++v) {
      if (!entries[v].empty() && entries[v].address == 0) return v;
    }
    return 0;
  }

  // Drives the instance into `state`; false when the interface cannot reach it.
  bool reach(table::Interface interface, std::uint32_t state) {
    // Runs the whole initialization without a tolerance or a stop time, from start time 0. The
    // mode it ends in depends on the interface, which the cases below build on.
    const auto init = [&] {
      return qbx_fmi3EnterInitializationMode(handle, false, 0.0, 0.0, false, 0.0) == fmi3OK &&
             qbx_fmi3ExitInitializationMode(handle) == fmi3OK;
    };
    bool ok = true;
    switch (state) {
      case sm::INSTANTIATED:
        break;
      case sm::CONFIGURATION_MODE:
        ok = qbx_fmi3EnterConfigurationMode(handle) == fmi3OK;
        break;
      case sm::INITIALIZATION_MODE:
        ok = qbx_fmi3EnterInitializationMode(handle, false, 0.0, 0.0, false, 0.0) == fmi3OK;
        break;
      case sm::EVENT_MODE:
        // For these two interfaces initialization already ends in Event Mode. The interface test
        // comes first, so an interface without the mode makes no call at all.
        ok = (interface == table::ME || interface == table::CS_EVENT_MODE) && init();
        break;
      case sm::CONTINUOUS_TIME_MODE:
        ok = interface == table::ME && init() && qbx_fmi3EnterContinuousTimeMode(handle) == fmi3OK;
        break;
      case sm::STEP_MODE:
        // Plain co-simulation is in Step Mode right after initialization; with event mode it is in
        // Event Mode first and needs fmi3EnterStepMode as well.
        ok = (interface == table::CS || interface == table::CS_EVENT_MODE) && init() &&
             (interface == table::CS || qbx_fmi3EnterStepMode(handle) == fmi3OK);
        break;
      case sm::CLOCK_ACTIVATION_MODE:
        ok = interface == table::SE && init();
        break;
      case sm::TERMINATED:
        ok = init() && qbx_fmi3Terminate(handle) == fmi3OK;
        break;
      case sm::ERROR:
        // Error is reached by a call that must be refused: leaving Configuration Mode while still
        // Instantiated.
        ok = qbx_fmi3ExitConfigurationMode(handle) == fmi3Error;
        break;
    }
    // Drops what the way here logged. Reaching Error logs a refusal of fmi3ExitConfigurationMode
    // in Instantiated, and fmi3FreeInstance is later expected to leave the log empty.
    log.clear();
    // The machine itself is asked too, since OK from the calls does not prove that they ended in
    // the wanted state.
    return ok && c().machine.state == state;
  }
};

// Where an entry is allowed: the states its check takes per interface and the interfaces it
// belongs to (a call of another interface is refused with "this interface" when its state would
// do).
struct Rule {
  // Union of state bits. It may differ per interface, as for fmi3EnterEventMode, which model
  // exchange calls from Continuous-Time Mode and co-simulation with event mode from Step Mode.
  std::function<std::uint32_t(table::Interface)> mask;
  // Kept apart from mask because the two failures are logged differently: a wrong state names the
  // state, a wrong interface in a matching state says "this interface". By default an entry
  // belongs to all interfaces.
  std::function<bool(table::Interface)> belongs = [](table::Interface) { return true; };
  bool allows(table::Interface i, std::uint32_t state) const {
    return (mask(i) & state) != 0 && belongs(i);
  }
};

// One entry: its name, its rule, the state it leaves the machine in on OK or Warning (0:
// unchanged) and a call with harmless arguments.
struct Entry {
  // Must match both the function name in the standard's table and the name the entry puts into its
  // refusal, because the tests search for both.
  std::string name;
  Rule rule;
  std::function<std::uint32_t(table::Interface)> after;
  std::function<fmi3Status(Fixture&)> call;
};

// The mask is captured by value, as the returned function outlives this call.
std::function<std::uint32_t(table::Interface)> fixed(std::uint32_t mask) {
  return [mask](table::Interface) { return mask; };
}
Rule every(std::uint32_t mask) {
  return {fixed(mask)};
}
// The mask is the same for all interfaces, also for those that do not own the entry. That gives
// the "this interface" case: fmi3SetTime takes 0x010, while fmi3EnterStepMode takes 0x008 and
// meets a model exchange instance in Event Mode, where the state fits but the interface does not.
Rule only(table::Interface in, std::uint32_t mask) {
  return {fixed(mask), [in](table::Interface i) { return i == in; }};
}
Rule co_simulation(std::uint32_t mask) {
  return {fixed(mask), [](table::Interface i) { return i == table::CS || i == table::CS_EVENT_MODE; }};
}
// No state has the value 0, so the test can read it as "stays where it was".
const auto UNCHANGED = fixed(0);

const std::vector<Entry>& entries() {
  // Shared scratch space for results that no test reads. Four places are enough, since the largest
  // request below is for two values.
  static double v[4];
  static size_t n;
  static const std::vector<Entry> list = {
      {"fmi3Reset", every(0xffffffff), fixed(sm::INSTANTIATED),
       [](Fixture& f) { return qbx_fmi3Reset(f.handle); }},
      {"fmi3SetDebugLogging", every(0xffffffff), UNCHANGED,
       [](Fixture& f) { return qbx_fmi3SetDebugLogging(f.handle, true, 0, nullptr); }},
      {"fmi3EnterConfigurationMode", every(0x001), fixed(sm::CONFIGURATION_MODE),
       [](Fixture& f) { return qbx_fmi3EnterConfigurationMode(f.handle); }},
      {"fmi3ExitConfigurationMode", every(0x002), fixed(sm::INSTANTIATED),
       [](Fixture& f) { return qbx_fmi3ExitConfigurationMode(f.handle); }},
      {"fmi3EnterInitializationMode", every(0x001), fixed(sm::INITIALIZATION_MODE),
       [](Fixture& f) {
         return qbx_fmi3EnterInitializationMode(f.handle, false, 0.0, 0.0, false, 0.0);
       }},
      {"fmi3ExitInitializationMode", every(0x004),
       [](table::Interface i) {
         // Plain co-simulation goes straight to Step Mode and scheduled execution to Clock
         // Activation Mode; model exchange and co-simulation with event mode both go to Event
         // Mode.
         return i == table::CS ? sm::STEP_MODE
                : i == table::SE ? sm::CLOCK_ACTIVATION_MODE
                                 : sm::EVENT_MODE;
       },
       [](Fixture& f) { return qbx_fmi3ExitInitializationMode(f.handle); }},
      {"fmi3EnterEventMode",
       {[](table::Interface i) {
         // This is expressed by the mask and not by belongs, so that plain co-simulation, with
         // mask 0, is refused with the name of its state, "Step Mode", and not with "this
         // interface".
         return i == table::ME ? 0x010u : i == table::CS_EVENT_MODE ? 0x020u : 0u;
       }},
       fixed(sm::EVENT_MODE), [](Fixture& f) { return qbx_fmi3EnterEventMode(f.handle); }},
      {"fmi3Terminate", every(0x078), fixed(sm::TERMINATED),
       [](Fixture& f) { return qbx_fmi3Terminate(f.handle); }},
      {"fmi3EvaluateDiscreteStates", every(0x008), UNCHANGED,
       [](Fixture& f) { return qbx_fmi3EvaluateDiscreteStates(f.handle); }},
      {"fmi3UpdateDiscreteStates", every(0x008), UNCHANGED,
       [](Fixture& f) {
         return qbx_fmi3UpdateDiscreteStates(f.handle, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr);
       }},
      {"fmi3GetFloat64", every(0x1fd), UNCHANGED,
       [](Fixture& f) {
         // Time exists in both models, so one reference choice serves all four interfaces.
         const fmi3ValueReference vr = f.time_vr();
         return qbx_fmi3GetFloat64(f.handle, &vr, 1, v, 1);
       }},
      {"fmi3SetFloat64", every(0x07f), UNCHANGED,
       [](Fixture& f) {
         const double value = 0.5;
         // The mask 0x07f includes Configuration Mode, where a set of any reference but the
         // structural one is refused. Writing that reference lets one call serve all the allowed
         // states.
         return qbx_fmi3SetFloat64(f.handle, &f.structural, 1, &value, 1);
       }},
      {"fmi3EnterContinuousTimeMode", only(table::ME, 0x008), fixed(sm::CONTINUOUS_TIME_MODE),
       [](Fixture& f) { return qbx_fmi3EnterContinuousTimeMode(f.handle); }},
      {"fmi3CompletedIntegratorStep", only(table::ME, 0x010), UNCHANGED,
       [](Fixture& f) { return qbx_fmi3CompletedIntegratorStep(f.handle, true, nullptr, nullptr); }},
      {"fmi3SetTime", only(table::ME, 0x010), UNCHANGED,
       [](Fixture& f) { return qbx_fmi3SetTime(f.handle, 0.0); }},
      {"fmi3SetContinuousStates", only(table::ME, 0x010), UNCHANGED,
       [](Fixture& f) { return qbx_fmi3SetContinuousStates(f.handle, nullptr, 0); }},
      {"fmi3GetContinuousStates", only(table::ME, 0x19c), UNCHANGED,
       [](Fixture& f) { return qbx_fmi3GetContinuousStates(f.handle, v, 2); }},
      {"fmi3GetContinuousStateDerivatives", only(table::ME, 0x19c), UNCHANGED,
       [](Fixture& f) { return qbx_fmi3GetContinuousStateDerivatives(f.handle, v, 2); }},
      {"fmi3GetEventIndicators", only(table::ME, 0x19c), UNCHANGED,
       [](Fixture& f) { return qbx_fmi3GetEventIndicators(f.handle, v, 1); }},
      {"fmi3GetNominalsOfContinuousStates", only(table::ME, 0x19c), UNCHANGED,
       [](Fixture& f) { return qbx_fmi3GetNominalsOfContinuousStates(f.handle, v, 2); }},
      {"fmi3GetNumberOfContinuousStates", only(table::ME, 0x009), UNCHANGED,
       [](Fixture& f) { return qbx_fmi3GetNumberOfContinuousStates(f.handle, &n); }},
      {"fmi3GetNumberOfEventIndicators", only(table::ME, 0x009), UNCHANGED,
       [](Fixture& f) { return qbx_fmi3GetNumberOfEventIndicators(f.handle, &n); }},
      {"fmi3EnterStepMode", co_simulation(0x008), fixed(sm::STEP_MODE),
       [](Fixture& f) { return qbx_fmi3EnterStepMode(f.handle); }},
      {"fmi3DoStep", co_simulation(0x020), UNCHANGED,
       [](Fixture& f) {
         return qbx_fmi3DoStep(f.handle, 0.0, 1e-3, false, nullptr, nullptr, nullptr, nullptr);
       }},
      {"fmi3GetOutputDerivatives", co_simulation(0x1a0), UNCHANGED,
       [](Fixture& f) {
         // An empty request: the sequence check is what matters here, not the derivatives.
         return qbx_fmi3GetOutputDerivatives(f.handle, nullptr, 0, nullptr, nullptr, 0);
       }},
      {"fmi3ActivateModelPartition", only(table::SE, 0x040), UNCHANGED,
       [](Fixture& f) { return qbx_fmi3ActivateModelPartition(f.handle, f.time_vr() - 2, 0.1); }},
      {"fmi3GetDirectionalDerivative", every(0x1fc), UNCHANGED,
       [](Fixture& f) {
         return qbx_fmi3GetDirectionalDerivative(f.handle, nullptr, 0, nullptr, 0, nullptr, 0,
                                                 nullptr, 0);
       }},
      {"fmi3GetAdjointDerivative", every(0x1fc), UNCHANGED,
       [](Fixture& f) {
         return qbx_fmi3GetAdjointDerivative(f.handle, nullptr, 0, nullptr, 0, nullptr, 0,
                                             nullptr, 0);
       }},
      {"fmi3GetNumberOfVariableDependencies", every(0x1fd), UNCHANGED,
       [](Fixture& f) { return qbx_fmi3GetNumberOfVariableDependencies(f.handle, 0, &n); }},
  };
  return list;
}

// Builds the exact logged text. For fmi3DoStep and "Instantiated" it is "fmi3DoStep: Illegal call
// sequence. fmi3DoStep is not allowed in Instantiated."
std::string refusal(const std::string& name, std::string_view where) {
  return name + ": Illegal call sequence. " + name + " is not allowed in " + std::string(where) +
         ".";
}

// Both sides are compared as sets of "entry interface state" strings, so the test fails on a new
// difference and also when a listed one disappears.
TEST(CallSequences, TheRulesDifferFromTheStandardsTableOnlyWhereListed) {
  // Configuration Mode is entered from Instantiated only (no reconfiguration), and an instance
  // in Configuration Mode may still be reset, freed and have its logging set.
  const std::set<std::string> known = {
      "fmi3EnterConfigurationMode ModelExchange EventMode",
      "fmi3EnterConfigurationMode CoSimulationWithEventMode StepMode",
      "fmi3EnterConfigurationMode CoSimulation StepMode",
      "fmi3EnterConfigurationMode ScheduledExecution ClockActivationMode",
      "fmi3Reset ModelExchange ConfigurationMode",
      "fmi3Reset CoSimulationWithEventMode ConfigurationMode",
      "fmi3Reset CoSimulation ConfigurationMode",
      "fmi3Reset ScheduledExecution ConfigurationMode",
      "fmi3SetDebugLogging ModelExchange ConfigurationMode",
      "fmi3SetDebugLogging CoSimulationWithEventMode ConfigurationMode",
      "fmi3SetDebugLogging CoSimulation ConfigurationMode",
      "fmi3SetDebugLogging ScheduledExecution ConfigurationMode",
  };
  std::set<std::string> differ;
  for (const Entry& e : entries()) {
    const table::Row* row = nullptr;
    for (const table::Row& r : table::ROWS) {
      if (r.function == e.name) row = &r;
    }
    // Has to be fatal, because row is dereferenced below.
    ASSERT_NE(row, nullptr) << e.name;
    for (const table::Interface i : INTERFACES) {
      // s indexes COLUMNS and STATES together, so STATES must keep the column order. Error comes
      // after the columns and is not compared here.
      for (std::size_t s = 0; s < table::COLUMNS.size(); ++s) {
        if (table::REACHABLE[i][s] != 'x') continue;
        const std::string_view pattern = row->by_interface[i];
        // An empty pattern means that the standard does not allow the entry for this interface in
        // any state.
        const bool standard = !pattern.empty() && pattern[s] == 'x';
        const bool ours = e.rule.allows(i, STATES[s]);
        if (standard != ours) {
          differ.insert(e.name + " " + std::string(table::INTERFACES[i]) + " " +
                        std::string(table::COLUMNS[s]));
        }
      }
    }
  }
  EXPECT_EQ(differ, known);
}

TEST(CallSequences, EveryEntryInEveryStateOfEveryInterface) {
  int calls = 0;
  for (const table::Interface i : INTERFACES) {
    for (std::size_t s = 0; s < std::size(STATES); ++s) {
      const std::uint32_t state = STATES[s];
      // The bound is tested before REACHABLE is indexed: Error has no column, and it is run for
      // every interface.
      if (s < table::COLUMNS.size() && table::REACHABLE[i][s] != 'x') continue;
      for (const Entry& e : entries()) {
        // A new instance for each call, since a refused call leaves the machine in Error and an
        // allowed one may move it on.
        Fixture f(i);
        ASSERT_NE(f.handle, nullptr);
        ASSERT_TRUE(f.reach(i, state)) << table::INTERFACES[i] << " " << sm::state_name(state);
        const std::string where = e.name + " in " + std::string(sm::state_name(state)) + " of " +
                                  std::string(table::INTERFACES[i]);
        const fmi3Status status = e.call(f);
        ++calls;
        // The state is judged before the interface. On model exchange, fmi3DoStep in Event Mode is
        // refused by state (0x020 against 0x008), whereas fmi3GetOutputDerivatives in Terminated
        // passes the mask 0x1a0 and is refused as "this interface".
        const bool by_state = (e.rule.mask(i) & state) == 0;
        const std::string text =
            by_state ? refusal(e.name, sm::state_name(state)) : refusal(e.name, "this interface");
        // The whole text is matched anywhere in the log, so an allowed call may log other messages
        // without counting as refused.
        const bool refused = std::find(f.log.begin(), f.log.end(), text) != f.log.end();
        if (!e.rule.allows(i, state)) {
          EXPECT_TRUE(refused) << where << ": " << testing::PrintToString(f.log);
          EXPECT_EQ(status, fmi3Error) << where;
          EXPECT_EQ(f.c().machine.state, sm::ERROR) << where;
          continue;
        }
        EXPECT_FALSE(refused) << where;
        std::uint32_t expected = state;
        if (status == fmi3OK || status == fmi3Warning) {
          if (e.after(i) != 0) expected = e.after(i);
        } else if (e.name == "fmi3ExitInitializationMode" && status != fmi3Discard) {
          // A failed exit from initialization is the one allowed call here that is expected to end
          // in Error; with Discard the machine stays in Initialization Mode.
          expected = sm::ERROR;
        }
        // The status of an allowed call is not judged, only the state it leads to.
        // fmi3GetNumberOfVariableDependencies, for example, answers Error in allowed states, and
        // the machine must still not move.
        EXPECT_EQ(f.c().machine.state, expected) << where << " (status " << status << ")";
      }
    }
  }
  // Seven states of model exchange and of co-simulation with event mode, six of the others,
  // Error included.
  EXPECT_EQ(calls, static_cast<int>(26 * entries().size()));
}

TEST(CallSequences, FreeInstanceEndsAnInstanceInEveryState) {
  for (const table::Interface i : INTERFACES) {
    for (std::size_t s = 0; s < std::size(STATES); ++s) {
      if (s < table::COLUMNS.size() && table::REACHABLE[i][s] != 'x') continue;
      Fixture f(i);
      ASSERT_TRUE(f.reach(i, STATES[s]));
      qbx_fmi3FreeInstance(f.handle);
      // Cleared at once so that the destructor does not free the instance again. The log belongs
      // to the fixture and can still be read after the free.
      f.handle = nullptr;
      EXPECT_TRUE(f.log.empty());
    }
  }
}

}  // namespace
