// Samples, base-clock fire flags, clock timers through a stand-in driver, and the delay() and
// spatialDistribution() wrappers on the kit models.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <future>
#include <thread>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/fmi.hpp"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_simulation_runtime/operators.hpp"
#include "quarbel_simulation_runtime/spatial.hpp"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_simulation_runtime/sync.hpp"
#include "quarbel_solvers/delay.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/spatial.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace qsr = quarbel_simulation_runtime;
namespace kit = quarbel_testkit::models;
namespace log = quarbel_solvers::qbxlog;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A failure is recorded and null is returned, because an ASSERT cannot be used in a function that
// returns a value. Callers must therefore check the pointer before using it.
std::unique_ptr<kit::KitInstance> set_up(const qbx_kit_model& model, const testkit::TempDir& dir) {
  auto instance = kit::KitInstance::create(model, dir.path());
  EXPECT_TRUE(instance) << (instance ? "" : instance.error().message);
  return instance ? std::move(*instance) : nullptr;
}

// The log and pending error of f run under a protected call; empty when f returned.
template <class F>
std::string raised(THREAD_DATA* td, F&& f) {
  // LOG_ASSERT is switched on explicitly, because raised texts are written to that stream and
  // would be lost if it were inactive.
  log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (uint64_t{1} << quarbel_solvers::LOG_ASSERT));
  log::start_capture();
  // The callable returns 0 after f, so -1 can only mean that f left by a jump.
  const int result = qsr::support::protected_call(td, 0, [&] {
    f();
    return 0;
  });
  std::string out = log::take_capture();
  log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  // The error can sit in the log or still be pending, so both texts are joined. It is read first
  // and then taken, which keeps it from leaking into the next call on this thread.
  if (const char* pending = qbx_error_pending()) out += pending;
  qbx_error_take(td);
  // A jump without any text yields "raised", so an empty result always means that f returned. If f
  // returns, captured or pending text is dropped.
  return result == -1 ? (out.empty() ? std::string("raised") : out) : std::string();
}

// Sample records by hand: a counter instance whose samples are replaced.
struct Samples {
  // Members are initialised in order, so the directory must stay above the instance that is
  // created in it. It is also removed only after the instance is destroyed.
  testkit::TempDir dir;
  std::unique_ptr<kit::KitInstance> counter = set_up(qbx_kit_sample_counter, dir);
};

TEST(Samples, InitSampleFindsTheFirstSampleTimes) {
  Samples s;
  ASSERT_TRUE(s.counter);
  SIM_DATA* data = s.counter->data();
  initSample(data, s.counter->td(), 0.25);
  // The first sample time is the first grid point at or after the start time: 0.25 / 0.1 is
  // rounded up to 3, and 3 * 0.1 in doubles is 0.30000000000000004. The exact comparison holds
  // only while the time is computed as this product and not by adding intervals.
  EXPECT_EQ(data->state->sampleNextTimes[0], 0.30000000000000004);  // 0 + ceil(2.5) * 0.1
  EXPECT_EQ(data->state->nextSampleEventTime, 0.30000000000000004);
  // A start that lies on the grid is itself a sample time, so the first sample falls at 0.0 and
  // not one interval later.
  initSample(data, s.counter->td(), 0.0);
  EXPECT_EQ(data->state->sampleNextTimes[0], 0.0);
}

TEST(Samples, NextSampleEventIgnoresNaNAndAddsTheNextTimeEvent) {
  Samples s;
  ASSERT_TRUE(s.counter);
  SIM_DATA* data = s.counter->data();
  initSample(data, s.counter->td(), 0.25);
  data->state->sampleNextTimes[0] = NaN;
  updateNextSampleEvent(data, s.counter->td());
  // With the only sample time unusable, the result is DBL_MAX, which stands for no coming event.
  EXPECT_EQ(data->state->nextSampleEventTime, DBL_MAX);

  // A model with two samples, the second starting later, and a next time event of its own.
  SAMPLE_INFO specs[2] = {{0, 1.0, 0.5}, {1, 0.0, 0.1}};
  // The caller provides the arrays for next times and due flags, one element per sample, and the
  // hand-built state points to them.
  double next[2] = {};
  int32_t due[2] = {};
  SIM_SLOT slot{};
  SIM_SLOT* slots[1] = {&slot};
  MODEL_DATA model{};
  SIM_STATE state{};
  // Static, so that the lambda below can read it without a capture and still convert to a function
  // pointer. The test changes it later to alter the callback's answer.
  static double time_event = 0.27;
  CALLBACKS callbacks{};
  callbacks.functionNextTimeEvent = [](SIM_DATA*, THREAD_DATA*) { return time_event; };
  SIM_DATA hand{nullptr, slots, &model, &state, &callbacks};
  model.numberOfTimeEvents = 2;
  model.sampleSpecs = specs;
  state.sampleNextTimes = next;
  state.sampleDueFlags = due;
  initSample(&hand, s.counter->td(), 0.25);
  // The start time 0.25 lies before this sample's own start of 1.0, so its first time is that
  // start. The other sample starts at 0.0 and is already on its grid, giving 0.30000000000000004.
  EXPECT_EQ(next[0], 1.0);
  EXPECT_EQ(next[1], 0.30000000000000004);
  // The earliest of the three candidates 1.0, 0.30000000000000004 and 0.27 wins, and here that is
  // the model's own time event.
  EXPECT_EQ(state.nextSampleEventTime, 0.27);
  time_event = NaN;  // ignored
  next[1] = NaN;     // ignored: the other sample's time remains
  updateNextSampleEvent(&hand, s.counter->td());
  EXPECT_EQ(state.nextSampleEventTime, 1.0);
  // With no samples and no callback there is nothing to take a minimum of, so the result is
  // DBL_MAX again, written out. The callback must be allowed to be null.
  model.numberOfTimeEvents = 0;
  callbacks.functionNextTimeEvent = nullptr;
  updateNextSampleEvent(&hand, s.counter->td());
  EXPECT_EQ(state.nextSampleEventTime, 1.7976931348623157e308);
}

TEST(Samples, AnErrorLeftByTheSampleCallbacksIsRaised) {
  Samples s;
  ASSERT_TRUE(s.counter);
  SIM_DATA* data = s.counter->data();
  // The table is copied so that one entry can be replaced without touching the one the instance
  // came with.
  CALLBACKS callbacks = *data->callbacks;
  callbacks.initSample = [](SIM_DATA*, THREAD_DATA* td) {
    // The callback must see stage 1 whatever stage the caller runs at. At that stage an error is
    // left pending instead of jumping, so initSample has to look for it after the callback and
    // raise it.
    EXPECT_EQ(td->error_stage, 1);
    qbx_error_set(td, "sample set-up failed");
    return 0;
  };
  const CALLBACKS* kept = data->callbacks;
  data->callbacks = &callbacks;
  s.counter->td()->error_stage = 4;
  const std::string out = raised(s.counter->td(), [&] { initSample(data, s.counter->td(), 0.0); });
  EXPECT_NE(out.find("sample set-up failed"), std::string::npos) << out;
  // The first callback is removed so that the second error can only come from the next time event.
  callbacks.initSample = nullptr;
  callbacks.functionNextTimeEvent = [](SIM_DATA*, THREAD_DATA* td) {
    qbx_error_set(td, "next time event failed");
    return 0.5;
  };
  const std::string next = raised(s.counter->td(), [&] { updateNextSampleEvent(data, s.counter->td()); });
  EXPECT_NE(next.find("next time event failed"), std::string::npos) << next;
  // The replaced table is a local that is destroyed before the instance, so the instance must get
  // its own table back first.
  data->callbacks = kept;
}

TEST(Samples, TheCounterCountsItsSampleEvents) {
  Samples s;
  ASSERT_TRUE(s.counter);
  SIM_DATA* data = s.counter->data();
  SIM_STATE* st = data->state;
  initSample(data, s.counter->td(), 0.0);
  for (int k = 0; k < 5; ++k) {
    // The driver at a time event: the due samples are activated, then the event iteration.
    data->slots[0]->time = st->nextSampleEventTime;
    // The test plays the driver's part: it marks the sample as due and sets the two flags that
    // tell the model this evaluation is an event with samples.
    st->sampleDueFlags[0] = 1;
    st->samplesDueFlag = 1;
    st->eventEvaluationFlag = 1;
    // The values before the event must be stored first, since the discrete update compares against
    // them to detect a change.
    storePreValues(data);
    updateDiscreteSystem(data, s.counter->td());
    // The flag is cleared before the next event is looked up, so that the event just handled does
    // not count as still active.
    st->samplesDueFlag = 0;
    updateNextSampleEvent(data, s.counter->td());
    EXPECT_EQ(s.counter->integers()[0], k + 1);
    EXPECT_EQ(s.counter->reals()[0], 0.5 * (k + 1));
    // After the event at 0 the next one is at 0.1, after the fifth at 0.5. The small tolerance
    // allows for rounding in the sample times.
    EXPECT_NEAR(st->nextSampleEventTime, 0.1 * (k + 1), 1e-15);
  }
}

TEST(Clocks, FireFlagsOneArrayPerInstance) {
  testkit::TempDir dir;
  auto a = set_up(qbx_kit_clocked, dir);
  testkit::TempDir dir2;
  auto b = set_up(qbx_kit_clocked, dir2);
  ASSERT_TRUE(a && b);
  int32_t* flags = qsr::sync::fire_flags(a->data());
  ASSERT_NE(flags, nullptr);
  // Asking twice must return the same array, since a caller may hold on to the pointer. The second
  // instance of the same model gets an array of its own.
  EXPECT_EQ(qsr::sync::fire_flags(a->data()), flags);
  EXPECT_NE(qsr::sync::fire_flags(b->data()), flags);
  EXPECT_EQ(flags[0], 0);
  // The model has one base clock, so 0 is the only valid index. Negative, one past the end and
  // very large values are ignored and write nothing.
  for (int64_t bad : {int64_t{-1}, int64_t{1}, INT64_MAX}) handleBaseClock(a->data(), a->td(), bad);
  EXPECT_EQ(flags[0], 0);
  handleBaseClock(a->data(), a->td(), 0);
  EXPECT_EQ(flags[0], 1);
  // Firing the clock of one instance must not show up in another, although both use the same
  // model.
  EXPECT_EQ(qsr::sync::fire_flags(b->data())[0], 0);
  // Re-creating the clocks keeps the flags and lets the model allocate its clocks anew.
  qsr::sync::init_clocks(a->data(), a->td());
  EXPECT_EQ(qsr::sync::fire_flags(a->data()), flags);
  EXPECT_EQ(flags[0], 1);
  ASSERT_NE(a->state()->baseClocks, nullptr);
  EXPECT_EQ(a->state()->baseClocks[0].clockReal0, 0.2);
  ASSERT_EQ(a->state()->baseClocks[0].subClockCount, 2);
  int64_t factor = 0;
  // The factor is stored as raw bytes inside the generated fields, so it is copied out with memcpy
  // instead of being read through a pointer of another type.
  std::memcpy(&factor, &a->state()->baseClocks[0].subClocks[1].generated[2], sizeof factor);
  EXPECT_EQ(factor, 2);
  qsr::sync::init_clocks(a->data(), a->td());  // frees the previous clocks (leak check)
  // Creating the clocks does not set this mark. Taking it also clears it, so after one
  // set_initialised the first take is true and the second is false.
  EXPECT_FALSE(qsr::sync::take_initialised(a->data()));
  qsr::sync::set_initialised(a->data());
  EXPECT_TRUE(qsr::sync::take_initialised(a->data()));
  EXPECT_FALSE(qsr::sync::take_initialised(a->data()));
}

TEST(Clocks, AModelWithoutBaseClocksHasNoFlags) {
  testkit::TempDir dir;
  auto d = set_up(qbx_kit_decay, dir);
  ASSERT_TRUE(d);
  // A null result tells callers that there is nothing to fire. The question itself must not create
  // an entry, which the count below checks.
  EXPECT_EQ(qsr::sync::fire_flags(d->data()), nullptr);
  // The registry is shared between instances, so it is read under its lock, taken only after
  // fire_flags has returned.
  const std::lock_guard guard(qsr::sync::CLOCKS.lock);
  EXPECT_EQ(qsr::sync::CLOCKS.entries.count(d->data()), 0u);
}

TEST(Clocks, TheClockedModelTicks) {
  testkit::TempDir dir;
  auto c = set_up(qbx_kit_clocked, dir);
  ASSERT_TRUE(c);
  // The clocks must exist before the synchronous equations run.
  qsr::sync::init_clocks(c->data(), c->td());
  for (int k = 1; k <= 3; ++k) {
    storePreValues(c->data());
    // Each call is one tick: the integer goes up by one and the real by 0.5, so the third tick
    // gives 3 and 1.5.
    ASSERT_EQ(c->function("functionEquationsSynchronous")(c->data(), c->td()), 0);
    EXPECT_EQ(c->integers()[0], k);
    EXPECT_EQ(c->reals()[0], 0.5 * k);
  }
}

// A runtime instance whose clock answers are set by the test.
class Timers : public qsr::fmi::RuntimeInstance {
 public:
  explicit Timers(SIM_DATA* data) : data_(data) {}
  SIM_DATA* sim_data() const override { return data_; }
  void rebuild_soti_vars() override {}
  void set_time(double) override {}
  quarbel::Status run_initialization_model() override { return {}; }
  bool has_synchronous_clocks() const override { return true; }
  quarbel::Status create_clock_state() override { return {}; }
  bool has_clock_state() const override { return ready; }
  // An error takes precedence over the fires answer. The time is recorded first, so a test can
  // tell that the call was made even when it fails.
  quarbel::Result<bool> fire_clocks(double time) override {
    fired_at = time;
    // Leaves the flag set as a trace, so that the tests can see that handleTimersFMI clears it
    // after both success and failure.
    data_->state->relationsFrozenFlag = 1;
    if (!error.empty()) return quarbel::fail(error);
    return fires;
  }
  double next_timer_time() const override { return next; }
  quarbel::Result<bool> run_state_selection(bool) override { return false; }
  SIM_DATA* data_;
  bool ready = true, fires = true;
  // The -1 marks that the clocks have not been fired, as no test passes a negative time.
  double next = 0.4, fired_at = -1;
  std::string error;
};

TEST(Clocks, HandleTimersReportsTheDriversSchedule) {
  testkit::TempDir dir;
  auto c = set_up(qbx_kit_clocked, dir);
  ASSERT_TRUE(c);
  // The starting values 7 and -1 are not valid answers, so the test can tell whether an output was
  // written or left alone.
  int32_t defined = 7;
  double next = -1;
  EXPECT_EQ(handleTimersFMI(c->data(), c->td(), &defined, &next, 0.2), 0);  // no instance
  EXPECT_EQ(defined, 0);
  auto timers = std::make_shared<Timers>(c->data());
  qsr::fmi::INSTANCES.add(timers);
  // An instance that is known but has no clock state gives the same answer as no instance: 0,
  // without an error.
  timers->ready = false;
  EXPECT_EQ(handleTimersFMI(c->data(), c->td(), &defined, &next, 0.2), 0);  // no clock state
  timers->ready = true;
  // The return value tells whether a clock fired now. The outputs tell whether another timer is
  // scheduled and when, here 0.4.
  EXPECT_EQ(handleTimersFMI(c->data(), c->td(), &defined, &next, 0.2), 1);
  EXPECT_EQ(timers->fired_at, 0.2);
  EXPECT_EQ(defined, 1);
  EXPECT_EQ(next, 0.4);
  EXPECT_EQ(c->state()->relationsFrozenFlag, 0);
  timers->fires = false;
  // An infinite next time means that no timer is left: defined becomes 0 and next is not written,
  // so it keeps the -1 set below.
  timers->next = INFINITY;
  next = -1;
  EXPECT_EQ(handleTimersFMI(c->data(), c->td(), &defined, &next, 0.4), 0);
  EXPECT_EQ(defined, 0);
  EXPECT_EQ(next, -1);
  // Takes the instance out of the list. It holds a pointer to this data, so this must happen
  // before the kit instance is destroyed.
  deInitializeDataStruc(c->data());
}

TEST(Clocks, HandleTimersLeavesByTheDriversError) {
  struct Row {
    const char* error;
    bool recorded;
    bool logged;  // raised with the text (throw) or jumped back silently (rethrow)
  };
  // The text is raised only in the first row. An "assertion failed" error, or one already recorded
  // as a runtime error, jumps back without repeating the message.
  const Row rows[] = {
      {"clock equations failed", false, true},
      {"assertion failed", false, false},
      {"clock equations failed", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    testkit::TempDir dir;
    auto c = set_up(qbx_kit_clocked, dir);
    ASSERT_TRUE(c);
    auto timers = std::make_shared<Timers>(c->data());
    timers->error = row.error;
    // The flag is set before the call and cleared right after it, so that it cannot turn a later
    // row's error into a silent one.
    quarbel_sim_meta::driver::stores().runtime_error = row.recorded;
    qsr::fmi::INSTANCES.add(timers);
    int32_t defined = 0;
    double next = 0;
    const std::string out = raised(c->td(), [&] {
      handleTimersFMI(c->data(), c->td(), &defined, &next, 0.2);
    });
    quarbel_sim_meta::driver::stores().runtime_error = false;
    // True for the silent rows as well, because raised() answers "raised" for a jump that left no
    // text.
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.find(row.error) != std::string::npos, row.logged) << out;
    EXPECT_EQ(c->state()->relationsFrozenFlag, 0);
    deInitializeDataStruc(c->data());
  }
}

// The list of instances is not locked while an instance runs model code: another thread adds,
// finds and removes instances meanwhile, and the removed instance stays alive until its call ends.
TEST(Clocks, TheInstanceListIsFreeWhileAnInstanceFiresItsClocks) {
  testkit::TempDir dir;
  auto c = set_up(qbx_kit_clocked, dir);
  ASSERT_TRUE(c);
  // Two signals order the threads: entered tells this thread that the model call is inside
  // fire_clocks, and release lets that call go on.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  class Blocking : public Timers {
   public:
    Blocking(SIM_DATA* data, std::promise<void>& in, std::shared_future<void> out)
        : Timers(data), in_(in), out_(std::move(out)) {}
    quarbel::Result<bool> fire_clocks(double time) override {
      // A promise can be set only once, so fire_clocks may be called just once on this class. The
      // wait then holds the call open while the list is changed.
      in_.set_value();
      out_.wait();
      return Timers::fire_clocks(time);
    }
    std::promise<void>& in_;
    std::shared_future<void> out_;
  };
  auto blocking = std::make_shared<Blocking>(c->data(), entered, released);
  // Observes the instance without keeping it alive. As blocking is moved into the list below, the
  // only owners left are the list and the running call.
  std::weak_ptr<Blocking> watch = blocking;
  qsr::fmi::INSTANCES.add(std::move(blocking));
  int32_t fired = -1;
  std::thread model([&] {
    int32_t defined = 0;
    double next = 0;
    fired = handleTimersFMI(c->data(), c->td(), &defined, &next, 0.2);
  });
  // Without this wait the list could be changed before the call has found its instance, and the
  // test would prove nothing.
  entered.get_future().wait();
  SIM_DATA other{};
  // If the list were locked during the call, this line would block forever, because release is
  // only set further down.
  qsr::fmi::INSTANCES.add(std::make_shared<Timers>(&other));
  EXPECT_NE(qsr::fmi::INSTANCES.find(&other), nullptr);
  deInitializeDataStruc(&other);
  deInitializeDataStruc(c->data());  // removed while its call runs
  // The list has given up its reference, so the instance lives only because the running call holds
  // one.
  EXPECT_FALSE(watch.expired());
  // Must come before the join, since the model thread waits for it.
  release.set_value();
  model.join();
  // The call completes and reports its fired clock even though the instance was removed meanwhile.
  // With its reference gone, the instance is destroyed.
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(watch.expired());
}

// The delay and spatial states as the engine creates them for the delay kit model.
struct DelayModel {
  testkit::TempDir dir;
  std::unique_ptr<kit::KitInstance> m = set_up(qbx_kit_delay_spatial, dir);
  // If creation failed, the constructor leaves m null for the test to check and sets nothing up.
  DelayModel() {
    if (!m) return;
    // Connects errors found in the delay solver to the operators' report function, which raises
    // them on the calling thread. It is installed before the first delay can be evaluated.
    quarbel_solvers::delay::set_throw_hook(qsr::operators::report);
    m->state()->delayState = new quarbel_solvers::delay::DelayState(1, 0.0);
    qsr::spatial::init(m->data(), 1);
    m->function("functionInitSpatialDistribution")(m->data(), m->td());
  }
  // One accepted step of the driver: evaluate, then store the histories.
  void step(double t) {
    // The order matters: the time and x must be set before the evaluation, and the histories are
    // stored last, so they hold the values of the finished step.
    m->data()->slots[0]->time = t;
    m->reals()[0] = t;  // x = t exactly
    m->function("functionODE")(m->data(), m->td());
    m->function("functionStoreDelayed")(m->data(), m->td());
    m->function("functionStoreSpatialDistribution")(m->data(), m->td());
  }
};

TEST(DelaySpatial, TheKitModelGivesTheDelayedAndTransportedValues) {
  DelayModel d;
  ASSERT_TRUE(d.m);
  // A power of two, so every k * h is exact and the comparisons with 0.5 and 1.0 are free of
  // rounding. 96 steps reach t = 1.5, past the delay of 0.5 and the transport time of 1.0.
  const double h = 1.0 / 64;
  for (int k = 0; k <= 96; ++k) {
    const double t = k * h;
    d.step(t);
    const double* r = d.m->reals();
    // Since x equals t, the delayed value is t - 0.5: at t = 0.75 it is 0.25. Up to t = 0.5 the
    // delay reaches back to the start, where x was 0.
    const double expected_y = t <= 0.5 ? 0.0 : t - 0.5;
    EXPECT_NEAR(r[2], expected_y, 1e-12) << "y at t = " << t;
    // The front arrives at t = 1, and the values within one step of it are not checked, because
    // there the output depends on how the jump is interpolated. Before that the output is 0,
    // afterwards 1.
    if (t > 1.0 + h) {
      EXPECT_EQ(r[4], 1.0) << "out1 at t = " << t;
    }
    if (t < 1.0 - h) {
      EXPECT_EQ(r[4], 0.0) << "out1 at t = " << t;
    }
    if (t > 0.0) {
      EXPECT_EQ(r[3], 1.0) << "out0 at t = " << t;
    }
  }
}

TEST(DelaySpatial, DelayWrappersRaiseTheirErrors) {
  DelayModel d;
  ASSERT_TRUE(d.m);
  SIM_DATA* data = d.m->data();
  THREAD_DATA* td = d.m->td();
  struct Row {
    const char* name;
    void (*call)(SIM_DATA*, THREAD_DATA*);
    const char* text;
  };
  // The buffers hold one expression, so 0 is the only valid number, and both -1 and 1 must be
  // rejected. The last row asks for a delay of 0.9 where the maximum is 0.5.
  const Row rows[] = {
      {"negative expression", [](SIM_DATA* a, THREAD_DATA* t) { delayImpl(a, t, -1, 1, 0.1, 0.5); },
       "invalid exprNumber = -1"},
      {"expression beyond", [](SIM_DATA* a, THREAD_DATA* t) { delayImpl(a, t, 1, 1, 0.1, 0.5); },
       "invalid exprNumber = 1"},
      {"store beyond",
       [](SIM_DATA* a, THREAD_DATA* t) { storeDelayedExpression(a, t, 3, 1, 0.5); },
       "storeDelayedExpression: invalid expression number 3"},
      {"delay above its maximum",
       [](SIM_DATA* a, THREAD_DATA* t) { delayImpl(a, t, 0, 1, 0.9, 0.5); }, "delay"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = raised(td, [&] { row.call(data, td); });
    EXPECT_NE(out.find(row.text), std::string::npos) << out;
  }
  // The state is set aside, not freed, so that the wrappers see missing buffers. It is put back at
  // the end of the test.
  auto* state = static_cast<quarbel_solvers::delay::DelayState*>(data->state->delayState);
  data->state->delayState = nullptr;
  // The unary plus turns each lambda into a function pointer. Otherwise the three would have
  // different types and could not form one list.
  for (auto call : {+[](SIM_DATA* a, THREAD_DATA* t) { delayImpl(a, t, 0, 1, 0.1, 0.5); },
                    +[](SIM_DATA* a, THREAD_DATA* t) { storeDelayedExpression(a, t, 0, 1, 0.5); },
                    +[](SIM_DATA* a, THREAD_DATA* t) { delayZeroCrossing(a, t, 0, 0, 0.5); }}) {
    const std::string out = raised(td, [&] { call(data, td); });
    EXPECT_NE(out.find("a delay() was evaluated before the buffers were allocated"),
              std::string::npos)
        << out;
  }
  data->state->delayState = state;
}

// Every delay() error at every error stage: at stages 1 to 4 (the model called without a frame
// of its own) the error is left pending with its text and the wrapper returns its fallback (the
// current value, the previous indicator value); at every other stage it leaves by a jump.
TEST(DelaySpatial, DelayErrorsArePendingAtTheDirectStages) {
  struct Call {
    const char* name;
    double (*call)(SIM_DATA*, THREAD_DATA*);
    // The value the wrapper must return where the error is left pending. Stores return nothing, so
    // their lambdas return 0.0 to fit the same table.
    double fallback;
    bool without_buffers;
    const char* text;
  };
  const Call calls[] = {
      {"expression beyond", [](SIM_DATA* a, THREAD_DATA* t) { return delayImpl(a, t, 1, 2.5, 0.1, 0.5); },
       2.5, false, "invalid exprNumber = 1"},
      {"delay above its maximum",
       [](SIM_DATA* a, THREAD_DATA* t) { return delayImpl(a, t, 0, 2.5, 0.9, 0.5); }, 2.5, false,
       "Too large delay requested"},
      {"negative delay",
       [](SIM_DATA* a, THREAD_DATA* t) { return delayImpl(a, t, 0, 2.5, -0.1, 0.5); }, 2.5, false,
       "Negative delay requested"},
      {"store beyond",
       [](SIM_DATA* a, THREAD_DATA* t) {
         storeDelayedExpression(a, t, 3, 1, 0.5);
         return 0.0;
       },
       0.0, false, "storeDelayedExpression: invalid expression number 3"},
      {"delay without buffers",
       [](SIM_DATA* a, THREAD_DATA* t) { return delayImpl(a, t, 0, 2.5, 0.1, 0.5); }, 2.5, true,
       "a delay() was evaluated before the buffers were allocated"},
      {"store without buffers",
       [](SIM_DATA* a, THREAD_DATA* t) {
         storeDelayedExpression(a, t, 0, 1, 0.5);
         return 0.0;
       },
       0.0, true, "a delay() was evaluated before the buffers were allocated"},
      {"indicator without buffers",
       [](SIM_DATA* a, THREAD_DATA* t) { return delayZeroCrossing(a, t, 0, 0, 0.5); }, -0.75, true,
       "a delay() was evaluated before the buffers were allocated"},
  };
  const struct {
    int32_t stage;
    bool returns;
  } stages[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, true}, {5, false}, {6, false}};
  DelayModel d;
  ASSERT_TRUE(d.m);
  SIM_DATA* data = d.m->data();
  THREAD_DATA* td = d.m->td();
  // Distinct from the other fallbacks, so a match proves that the indicator came from the previous
  // values.
  data->state->zeroCrossingPreValues[0] = -0.75;
  auto* state = static_cast<quarbel_solvers::delay::DelayState*>(data->state->delayState);
  for (const Call& c : calls) {
    for (const auto& row : stages) {
      SCOPED_TRACE(std::string(c.name) + " at stage " + std::to_string(row.stage));
      // Chosen anew for each pair, so rows with and without buffers can follow one another in any
      // order.
      data->state->delayState = c.without_buffers ? nullptr : state;
      bool returned = false;
      double value = 0.0;
      std::string pending;
      const int result = qsr::support::protected_call(td, 0, [&] {
        // Set inside the protected call, because that call installs its own stage, here 0, on
        // entry and would overwrite a value set before it.
        td->error_stage = row.stage;
        value = c.call(data, td);
        returned = true;
        // Copied while the error is still pending, as the loop below takes it away.
        if (const char* text = qbx_error_pending()) pending = text;
        return 0;
      });
      // Takes errors until none is left, so that each of the 49 combinations starts without a
      // pending one.
      while (qbx_error_take(td) != 0) {
      }
      EXPECT_EQ(returned, row.returns);
      // Both ways are checked together: a return gives 0 from the callable, a jump gives -1 and
      // leaves returned false.
      EXPECT_EQ(result, row.returns ? 0 : -1);
      if (row.returns) {
        EXPECT_EQ(value, c.fallback);
        EXPECT_NE(pending.find(c.text), std::string::npos) << pending;
      }
    }
  }
  data->state->delayState = state;
}

TEST(DelaySpatial, DelayZeroCrossingKeepsThePreviousValueOfAnUnknownExpression) {
  DelayModel d;
  ASSERT_TRUE(d.m);
  SIM_DATA* data = d.m->data();
  data->state->zeroCrossingPreValues[0] = -0.75;
  // An unknown expression number is not an error for the indicator, unlike for delayImpl: the
  // previous value is returned and nothing is raised.
  EXPECT_EQ(delayZeroCrossing(data, d.m->td(), 5, 0, 0.5), -0.75);
  EXPECT_EQ(delayZeroCrossing(data, d.m->td(), 0, 0, 0.5), -0.75);  // nothing recorded yet
}

TEST(DelaySpatial, SpatialWrappers) {
  DelayModel d;
  ASSERT_TRUE(d.m);
  SIM_DATA* data = d.m->data();
  THREAD_DATA* td = d.m->td();
  d.step(0.0);
  // The second output is optional, so a null pointer must be accepted. The first output is still
  // returned.
  EXPECT_EQ(spatialDistribution(data, td, 0, 1, nullptr, 0.0), 1.0);  // no second output
  // A one-element initial-values descriptor gives every point that value.
  qsr::spatial::init(data, 2);
  double points[3] = {0.0, 0.5, 1.0};
  double value = 4.0;
  // The array descriptors refer to their sizes by address, so these must be variables that live
  // through the call. The points have three elements and the values just one, which is spread over
  // all three: both outputs read 4.0.
  int32_t three = 3, one = 1;
  initSpatialDistribution(data, td, 1, real_array{1, &three, points, 0},
                          real_array{1, &one, &value, 0}, 3);
  double out1 = 0;
  EXPECT_EQ(spatialDistribution(data, td, 1, 1, &out1, 0.0), 4.0);
  EXPECT_EQ(out1, 4.0);
  EXPECT_TRUE(std::isfinite(spatialDistributionZeroCrossing(data, td, 1, 0, 1, 0.0)));
  // Without a state every wrapper raises.
  delete static_cast<quarbel_solvers::spatial::SpatialState*>(data->state->spatialState);
  // Cleared after the delete, so that the wrappers find no state and nothing uses the freed one
  // later.
  data->state->spatialState = nullptr;
  const std::string out = raised(td, [&] { spatialDistribution(data, td, 0, 1, nullptr, 0.0); });
  EXPECT_NE(out.find("a spatialDistribution() was evaluated before the operators were allocated"),
            std::string::npos)
      << out;
}

// A position beyond the stored profile: at error stages 1 to 4 (the model called without a frame
// of its own) the error is left pending and the wrapper returns; at every other stage it leaves
// by a jump.
TEST(DelaySpatial, ProfileErrorIsPendingAtTheDirectStages) {
  const struct {
    int32_t stage;
    bool returns;
  } rows[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, true}, {5, false}, {6, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stage);
    // A new model for each stage, so that a failed evaluation cannot influence the next row.
    DelayModel d;
    ASSERT_TRUE(d.m);
    SIM_DATA* data = d.m->data();
    THREAD_DATA* td = d.m->td();
    // One step at time 0 gives the operator a stored profile, so that the later call fails because
    // of its position 2.0 and not for lack of data.
    d.step(0.0);
    bool returned = false;
    bool pending = false;
    const int result = qsr::support::protected_call(td, 0, [&] {
      td->error_stage = row.stage;
      double out1 = 0.0;
      (void)spatialDistribution(data, td, 0, 1, &out1, 2.0);
      returned = true;
      // Read inside the protected call; after a jump it stays false, since no error may be left
      // pending then. So both flags must match the same column.
      pending = qbx_error_pending() != nullptr;
      return 0;
    });
    while (qbx_error_take(td) != 0) {
    }
    EXPECT_EQ(returned, row.returns);
    EXPECT_EQ(pending, row.returns);
    EXPECT_EQ(result, row.returns ? 0 : -1);
  }
}

// The operator errors of an instance evaluated on one thread are raised on that thread's frames,
// also while another instance fails on another thread.
TEST(DelaySpatial, ErrorsAreRaisedOnTheCallingThread) {
  DelayModel a, b;
  ASSERT_TRUE(a.m && b.m);
  std::string out_a, out_b;
  auto run = [](DelayModel& d, std::string& out, double delay) {
    d.m->enter();
    // Repeated so that the two threads overlap. A call that does not raise ends the loop with an
    // empty text, which then fails the checks below.
    for (int i = 0; i < 200; ++i) {
      out = raised(d.m->td(), [&] { delayImpl(d.m->data(), d.m->td(), 0, 1.0, delay, 0.5); });
      if (out.empty()) return;
    }
  };
  // The two delays fail for different reasons, -1.0 as negative and 0.7 as above the maximum of
  // 0.5. Each text must name its own delay, so an error delivered to the wrong thread is noticed.
  std::thread ta([&] { run(a, out_a, -1.0); });
  std::thread tb([&] { run(b, out_b, 0.7); });
  ta.join();
  tb.join();
  EXPECT_NE(out_a.find("-1"), std::string::npos) << out_a;
  EXPECT_NE(out_b.find("0.7"), std::string::npos) << out_b;
  // The other thread called enter() on this instance, so it is entered again here before it is
  // destroyed on this one.
  a.m->enter();
}

}  // namespace
