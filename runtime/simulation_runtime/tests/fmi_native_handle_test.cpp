// The native handle of an FMU instance: instantiation and its failures as the host sees them,
// the entry guard (driver state swapped at the outermost entry and the last leave, the thread's
// logger, masks and thread record given back), SetDebugLogging, reset and free, on one thread,
// across threads and with one instance called from inside a call of another.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_init.h"
#include "classic_runtime_support/qbx_rc.h"
#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_sim_meta/solver_method.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/fmi_native.hpp"
#include "quarbel_simulation_runtime/fmu_resources.h"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_testkit/fmu_resources.hpp"
#include "testkit/heap_peak.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace native = quarbel_simulation_runtime::fmi_native;
namespace fmi = quarbel_simulation_runtime::fmi;
namespace wasm = quarbel_fmi3_wasm;
namespace fr = quarbel_testkit::fmu_resources;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace driver = quarbel_sim_meta::driver;
using native::Native;

// Takes native instance handles through creation, entry, debug logging, reset and free, and checks
// what the host logger receives and what the calling thread gets back. The recorder callbacks
// append to a Host, and take drains it, so an expectation covers only the messages since the last
// drain. Fmu writes a model's resources and selects the model, which has to happen before
// instantiation. Calls that run a core sit inside a Native::Entered scope, which puts the
// instance's thread record, logger, masks and driver state in place and gives the thread its own
// back. Instances are ended with Native::free.
struct Message {
  int status;
  std::string category;
  std::string text;
  bool operator==(const Message&) const = default;
};

// Lets a failed comparison print messages as readable text instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Message& m) {
  return os << "{" << m.status << ", " << m.category << ", \"" << m.text << "\"}";
}

// The messages of one host logger; callbacks may come from any thread.
struct Host {
  std::mutex lock;
  std::vector<Message> sent;
  // Moves the list out and leaves an empty one under the same lock, so no message is lost or
  // returned twice while other threads log.
  std::vector<Message> take() {
    const std::lock_guard guard(lock);
    return std::exchange(sent, {});
  }
};

void record_fmi3(fmi3InstanceEnvironment env, fmi3Status status, fmi3String category,
                 fmi3String message) {
  // The environment must be the Host that was passed when the logger was made. The strings are
  // copied into the Message, so nothing kept here depends on the caller's buffers.
  auto* host = static_cast<Host*>(env);
  const std::lock_guard guard(host->lock);
  host->sent.push_back(Message{static_cast<int>(status), category, message});
}

void record_fmi2(void* env, const char*, int status, const char* category, const char* format,
                 ...) {
  va_list args;
  va_start(args, format);
  // The FMI 2 logger gets a printf format with arguments, so the text is built here, before the
  // lock is taken. vsnprintf cuts it at 511 characters and the terminator.
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  auto* host = static_cast<Host*>(env);
  const std::lock_guard guard(host->lock);
  host->sent.push_back(Message{status, category, text});
}

// The record published for the calling thread, or null when this thread has none set.
void* thread_record() { return pthread_getspecific(kvt_thread_data_key); }

// A kit model's resources in a scratch directory, selected for the set-up.
class Fmu {
 public:
  // Only a reference to the model is kept, so the model must outlive this object. A failed write
  // is reported with EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit Fmu(const qbx_kit_model& model = qbx_kit_decay, fr::Options options = {})
      : model_(model) {
    EXPECT_TRUE(fr::write(model, dir_.path(), options));
    fr::select(model);
  }
  // No token means the model's own GUID, while an empty token is passed on as it is. The host is
  // handed over by address and must outlive the instance.
  std::unique_ptr<Native> instantiate(Host& host, bool logging_on = true,
                                      std::optional<std::string_view> token = std::nullopt,
                                      const char* name = "inst",
                                      native::InterfaceKind interface = {2, 0}) {
    return Native::instantiate(name, token ? *token : std::string_view(model_.guid), dir_.path(),
                               interface, logging_on, native::Logger::fmi3(&record_fmi3, &host),
                               "fmi3InstantiateModelExchange");
  }
  const std::string dir() const { return dir_.path(); }
  const qbx_kit_model& model() const { return model_; }

 private:
  const qbx_kit_model& model_;
  testkit::TempDir dir_;
};

TEST(Instantiate, TheThreadKeepsWhatItHadAndTheInstanceIsSetUp) {
  Fmu fmu;
  Host host;
  // This record lives on the test's stack, so the key has to be cleared before the test returns.
  THREAD_DATA mine{};
  kvt_init_nogc();
  pthread_setspecific(kvt_thread_data_key, &mine);
  // The thread gets a name, a category mask and an extra stream that differ from the instance's,
  // so a guard that restored defaults instead of the saved values would be noticed.
  wasm::logger() = wasm::Logger{"host thread", 5};
  qbxlog::set_mask(qbxlog::mask() | (std::uint64_t{1} << quarbel_solvers::LOG_NLS));
  const std::uint64_t streams = qbxlog::mask();
  auto instance = fmu.instantiate(host);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->depth(), 0u);
  EXPECT_EQ(native::current(), nullptr);
  EXPECT_EQ(thread_record(), &mine);
  EXPECT_EQ(wasm::logger().name, "host thread");
  EXPECT_EQ(wasm::logger().mask, 5u);
  EXPECT_EQ(qbxlog::mask(), streams);
  // Read outside an entry, so these are the instance's stored settings. All categories are on
  // because logging was requested, and the thread's LOG_NLS stream has not leaked in.
  const wasm::SavedLogging settings = instance->log_settings();
  EXPECT_EQ(settings.name, "inst");
  EXPECT_EQ(settings.categories, ~std::uint32_t{0});
  EXPECT_EQ(settings.streams, (std::uint64_t{1} << quarbel_solvers::LOG_STDOUT) |
                                  (std::uint64_t{1} << quarbel_solvers::LOG_ASSERT));
  EXPECT_EQ(instance->resources(), fmu.dir());
  EXPECT_EQ(instance->thread_data()->simData, instance->sim_data());
  const char* file = Quarbel_fmuLoadResource(instance->thread_data(), "modelica://P/f.txt");
  EXPECT_EQ(std::string(file), fmu.dir() + "/P/f.txt");
  // The returned string is reference counted and belongs to the caller. It is released only after
  // the comparison has read it.
  qbx_rc_release(const_cast<char*>(file));
  {
    Native::Entered entered(*instance);
    EXPECT_EQ(native::current(), &instance->logger());
    EXPECT_EQ(thread_record(), instance->thread_data());
    EXPECT_EQ(wasm::logger().name, "inst");
    EXPECT_EQ(qbxlog::mask(), settings.streams);
    // The C side reads its streams from this array, so the array must follow the mask: LOG_NLS is
    // on for the thread and off inside the instance.
    EXPECT_EQ(qbx_useStream[quarbel_solvers::LOG_NLS], 0);
    EXPECT_EQ(qbx_useStream[quarbel_solvers::LOG_STDOUT], 1);
  }
  EXPECT_EQ(thread_record(), &mine);
  EXPECT_EQ(wasm::logger().name, "host thread");
  Native::free(std::move(instance));
  EXPECT_EQ(thread_record(), &mine);
  EXPECT_EQ(native::current(), nullptr);
  EXPECT_EQ(wasm::logger().mask, 5u);
  EXPECT_TRUE(host.take().empty());
  // The logger and the mask outlive this test as well, so they are put back along with the key for
  // the tests that follow.
  pthread_setspecific(kvt_thread_data_key, nullptr);
  wasm::logger() = {};
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
}

fr::Options without_paramdeps() {
  fr::Options options;
  options.write_paramdeps = false;
  return options;
}

struct InstantiateFailure {
  const char* name;
  bool fmi2;
  const char* token;  // null: the model's GUID
  fr::Options options;
  bool setup_asserts;
  std::string text;  // "{guid}" and "{dir}" stand for the GUID and the resources directory
};

// Makes the test framework print the case name instead of the bytes of the struct.
void PrintTo(const InstantiateFailure& f, std::ostream* os) { *os << f.name; }

class InstantiateFails : public testing::TestWithParam<InstantiateFailure> {};

TEST_P(InstantiateFails, ReachesTheHostWhateverTheCategoryMask) {
  const InstantiateFailure& f = GetParam();
  Fmu fmu(qbx_kit_bouncing_ball, f.options);
  fr::Selection selection;
  selection.setup_asserts = f.setup_asserts;
  // Replaces the plain selection that the Fmu constructor made, so it must come after it and
  // before the instantiation.
  fr::select(fmu.model(), selection);
  Host host;
  native::Logger logger = f.fmi2 ? native::Logger::fmi2("inst", &record_fmi2, &host)
                                 : native::Logger::fmi3(&record_fmi3, &host);
  const char* function = f.fmi2 ? "fmi2Instantiate" : "fmi3InstantiateCoSimulation";
  // Logging is switched off here and the message is still expected: a failed instantiation is
  // reported past the category mask.
  auto instance =
      Native::instantiate("inst", f.token != nullptr ? f.token : fmu.model().guid, fmu.dir(),
                          {0, 0}, false, std::move(logger), function);
  EXPECT_EQ(instance, nullptr);
  std::string text = f.text;
  for (auto [key, value] : {std::pair<std::string, std::string>{"{guid}", fmu.model().guid},
                            {"{dir}", fmu.dir()}}) {
    // Each search starts again at the front and stops once the placeholder is gone, so a value
    // must not contain its own placeholder or the loop would not end.
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
      text.replace(at, key.size(), value);
    }
  }
  // Status 3 is the error status in both FMI versions. The comparison also demands that exactly
  // one message was sent.
  EXPECT_EQ(host.take(),
            (std::vector<Message>{{3, "logStatusError", std::string(function) + ": " + text}}));
  EXPECT_EQ(native::current(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, InstantiateFails,
    testing::Values(
        InstantiateFailure{"fmi2_other_guid", true, "x", {}, false,
                           "Wrong GUID x. Expected {guid}."},
        InstantiateFailure{"fmi3_empty_token", false, "", {}, false,
                           "Wrong GUID . Expected {guid}."},
        InstantiateFailure{"fmi2_setup_asserts", true, nullptr, {}, true,
                           "the model could not be set up."},
        InstantiateFailure{"fmi3_setup_asserts", false, nullptr, {}, true,
                           "the model could not be set up."},
        InstantiateFailure{"fmi3_no_paramdeps_file", false, nullptr, without_paramdeps(), false,
                           "Cannot read {dir}/BouncingBall_paramdeps.bin."}),
    [](const testing::TestParamInfo<InstantiateFailure>& info) {
      // The framework accepts only letters, digits and underscores in these names, and they must
      // be unique within the suite.
      return std::string(info.param.name);
    });

TEST(Instantiate, AMissingInitFileGivesTheClassicLoadersMessage) {
  testkit::TempDir dir;
  // The model is selected without the Fmu class, which would write the files. The directory stays
  // empty, so the init file is the first thing missed.
  fr::select(qbx_kit_decay);
  Host host;
  auto instance = Native::instantiate("inst", qbx_kit_decay.guid, dir.path(), {2, 0}, false,
                                      native::Logger::fmi3(&record_fmi3, &host), "fmi3Inst");
  EXPECT_EQ(instance, nullptr);
  EXPECT_EQ(host.take(), (std::vector<Message>{{3, "logStatusError",
                                                "fmi3Inst: could not open " + dir.path() +
                                                    "/Decay_init.bin"}}));
}

TEST(EntryGuard, NestedEntriesSwapTheDriverStateTwice) {
  Fmu fmu;
  Host host;
  auto instance = fmu.instantiate(host);
  ASSERT_NE(instance, nullptr);
  driver::stores().assert_quiet = true;  // the thread's own value
  instance->enter();
  EXPECT_FALSE(driver::stores().assert_quiet);  // the instance's
  driver::stores().assert_quiet = false;
  // Must not swap again: a second swap would bring the thread's true back in the middle of the
  // outer call.
  instance->enter();
  EXPECT_EQ(instance->depth(), 2u);
  EXPECT_FALSE(driver::stores().assert_quiet);
  // Takes the depth from 2 to 1, so the instance's state and logger stay in place until the last
  // leave.
  instance->leave();
  EXPECT_FALSE(driver::stores().assert_quiet);
  EXPECT_EQ(native::current(), &instance->logger());
  instance->leave();
  EXPECT_EQ(instance->depth(), 0u);
  EXPECT_TRUE(driver::stores().assert_quiet);
  EXPECT_EQ(native::current(), nullptr);
  // What a call left in the instance's state comes back with the next call.
  {
    Native::Entered entered(*instance);
    driver::stores().assert_quiet = true;
  }
  // The exit above gave the thread its true back. Setting it to false means that a true found in
  // the next entry can only come from the instance.
  driver::stores().assert_quiet = false;
  {
    Native::Entered entered(*instance);
    EXPECT_TRUE(driver::stores().assert_quiet);
  }
  EXPECT_FALSE(driver::stores().assert_quiet);
  Native::free(std::move(instance));
  // The instance was freed while holding true, and the thread still keeps its own false.
  EXPECT_FALSE(driver::stores().assert_quiet);
}

TEST(EntryGuard, EnteringAndLeavingAllocatesNothing) {
  Fmu fmu;
  Host host;
  // Both names are too long for a string's inline buffer, so copying one on entry or exit would
  // need the heap.
  auto x = fmu.instantiate(host, true, std::nullopt, "an instance name longer than a short text");
  auto y = fmu.instantiate(host, true, std::nullopt, "another instance name, also long enough");
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  // One entry each before measuring keeps allocations made only on first use out of the count.
  for (Native* n : {x.get(), y.get()}) {
    n->enter();
    n->leave();
  }
  testkit::heap_peak::reset();
  // Comparing peaks also catches memory taken and given back within the loop, which a count of
  // live memory at the end would miss.
  const std::size_t before = testkit::heap_peak::peak();
  for (int i = 0; i < 100; ++i) {
    // The double entry covers the nested path, and the change to y covers switching between
    // instances.
    x->enter();
    x->enter();
    x->leave();
    x->leave();
    y->enter();
    y->leave();
  }
  EXPECT_EQ(testkit::heap_peak::peak(), before);
  Native::free(std::move(y));
  Native::free(std::move(x));
}

TEST(EntryGuard, AfterFreeAMessageReachesNoHost) {
  Fmu fmu;
  Host host;
  auto instance = fmu.instantiate(host);
  ASSERT_NE(instance, nullptr);
  {
    Native::Entered entered(*instance);
    wasm::log_status_error("inside");
  }
  // The instance is still alive here, but no entry is open, so there is no current logger to pass
  // the message on.
  wasm::log_status_error("between calls");
  Native::free(std::move(instance));
  wasm::log_status_error("after free");
  EXPECT_EQ(host.take(), (std::vector<Message>{{3, "logStatusError", "inside"}}));
}

TEST(EntryGuard, AnInstanceFreedOnAnotherThreadLeavesNothingOnTheFirst) {
  Fmu fmu;
  Host host;
  std::unique_ptr<Native> instance;
  std::thread a([&] {
    instance = fmu.instantiate(host);
    ASSERT_NE(instance, nullptr);
    {
      Native::Entered entered(*instance);
      wasm::log_status_error("on a");
    }
    // The second thread is started and joined from inside the first, so the first is still running
    // after the free and its thread-local state can be checked.
    std::thread b([&] { Native::free(std::move(instance)); });
    b.join();
    EXPECT_EQ(native::current(), nullptr);
    EXPECT_EQ(thread_record(), nullptr);
    wasm::log_status_error("on a after free");
  });
  a.join();
  EXPECT_EQ(host.take(), (std::vector<Message>{{3, "logStatusError", "on a"}}));
}

TEST(EntryGuard, ACallIntoAnotherInstanceGivesTheOuterOneItsOwnBack) {
  Fmu fmu;
  Host host_x;
  Host host_y;
  auto x = fmu.instantiate(host_x, true, std::nullopt, "x");
  auto y = fmu.instantiate(host_y, true, std::nullopt, "y");
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  {
    Native::Entered in_x(*x);
    const std::vector<std::string> nls = {"LOG_NLS"};
    x->set_debug_logging(true, nls);
    const std::vector<std::string> events = {"logEvents"};
    // Naming only a category replaces the category mask but leaves the streams alone: LOG_NLS from
    // the call before is still on at the end of the test.
    x->set_debug_logging(true, events);
    const std::uint64_t streams_x = qbxlog::mask();
    {
      // A host callback of x calls into y.
      Native::Entered in_y(*y);
      EXPECT_EQ(thread_record(), y->thread_data());
      EXPECT_EQ(wasm::logger().name, "y");
      // Setting streams on x has not changed those of y.
      EXPECT_NE(qbxlog::mask(), streams_x);
      wasm::log_status_error("from y");
    }
    EXPECT_EQ(native::current(), &x->logger());
    EXPECT_EQ(wasm::logger().name, "x");
    // Category constants are bit positions, so the mask for one category is 1 shifted by its
    // constant.
    EXPECT_EQ(wasm::logger().mask, 1u << wasm::CAT_EVENTS);
    EXPECT_EQ(qbxlog::mask(), streams_x);
    EXPECT_EQ(qbx_useStream[quarbel_solvers::LOG_NLS], 1);
    EXPECT_EQ(thread_record(), x->thread_data());
    wasm::log_raw(0, wasm::CAT_EVENTS, "from x");
  }
  EXPECT_EQ(host_x.take(), (std::vector<Message>{{0, "logEvents", "from x"}}));
  EXPECT_EQ(host_y.take(), (std::vector<Message>{{3, "logStatusError", "from y"}}));
  Native::free(std::move(y));
  Native::free(std::move(x));
}

TEST(SetDebugLogging, TheSettingsComeBackWithEveryEntry) {
  Fmu fmu;
  Host host;
  auto instance = fmu.instantiate(host, false);
  ASSERT_NE(instance, nullptr);
  {
    Native::Entered entered(*instance);
    // One category, one runtime stream and one unknown name. The unknown one is reported and does
    // not keep the other two from taking effect.
    const std::vector<std::string> names = {"logStatusWarning", "LOG_NLS", "nonsense"};
    instance->set_debug_logging(true, names);
  }
  // The warning arrives with status 1 under logStatusError, although only logStatusWarning was
  // selected, so it is not held back by the new mask.
  EXPECT_EQ(host.take(),
            (std::vector<Message>{
                {1, "logStatusError", "logging category 'nonsense' is not supported by model"}}));
  // Outside the entry the thread's own streams apply again.
  EXPECT_FALSE(qbxlog::active(quarbel_solvers::LOG_NLS));
  {
    Native::Entered entered(*instance);
    EXPECT_TRUE(qbxlog::active(quarbel_solvers::LOG_NLS));
    EXPECT_EQ(wasm::logger().mask, 1u << wasm::CAT_STATUS_WARNING);
    wasm::log_status_warning("w");
    // Dropped, because the restored mask holds only the warning category.
    wasm::log_status_error("e");
  }
  EXPECT_EQ(host.take(), (std::vector<Message>{{1, "logStatusWarning", "w"}}));
  Native::free(std::move(instance));
}

// A host whose logger callback calls into the instance it logs for.
Native* CALLED_BACK = nullptr;
// Plain globals carry the instance in and the findings out, because this logger is made with a
// null environment.
std::uint32_t MASK_IN_CALLBACK = 0;
bool NLS_IN_CALLBACK = false;

// Enters the instance that is already entered, so the depth goes to 2 and the callback sees the
// settings in force at that moment. CALLED_BACK must be set before a message can be sent.
void call_back_in(fmi3InstanceEnvironment, fmi3Status, fmi3String, fmi3String) {
  Native::Entered nested(*CALLED_BACK);
  MASK_IN_CALLBACK = wasm::logger().mask;
  NLS_IN_CALLBACK = qbxlog::active(quarbel_solvers::LOG_NLS);
}

TEST(SetDebugLogging, AHostCallingInFromTheWarningFindsTheNewSettings) {
  Fmu fmu;
  auto instance = Native::instantiate("inst", fmu.model().guid, fmu.dir(), {2, 0}, false,
                                      native::Logger::fmi3(&call_back_in, nullptr), "fmi3Inst");
  ASSERT_NE(instance, nullptr);
  CALLED_BACK = instance.get();
  {
    Native::Entered entered(*instance);
    const std::vector<std::string> names = {"logEvents", "LOG_NLS", "nonsense"};
    // The unknown name sends the warning from inside this call, so both masks must already be in
    // force by then, and the nested leave must not undo them.
    instance->set_debug_logging(true, names);
    EXPECT_EQ(wasm::logger().mask, 1u << wasm::CAT_EVENTS);
    EXPECT_TRUE(qbxlog::active(quarbel_solvers::LOG_NLS));
  }
  EXPECT_EQ(MASK_IN_CALLBACK, 1u << wasm::CAT_EVENTS);
  EXPECT_TRUE(NLS_IN_CALLBACK);
  CALLED_BACK = nullptr;
  Native::free(std::move(instance));
}

TEST(Reset, RebuildsTheRecordsWithoutTheGuidCheck) {
  Fmu fmu;
  Host host;
  auto instance = fmu.instantiate(host);
  ASSERT_NE(instance, nullptr);
  {
    Native::Entered entered(*instance);
    // A marker in the old records: after the reset the value must be something else, which shows
    // that the records were built anew.
    instance->sim_data()->slots[0]->realValues[0] = 42.0;
    EXPECT_EQ(instance->reset("fmi3Reset"), 0);
    // The reset runs inside an open entry, so the published record has to match the instance's
    // record after the rebuild, not a replaced one.
    EXPECT_EQ(thread_record(), instance->thread_data());
    EXPECT_EQ(instance->thread_data()->simData, instance->sim_data());
    EXPECT_NE(instance->sim_data()->slots[0]->realValues[0], 42.0);
  }
  EXPECT_TRUE(host.take().empty());
  Native::free(std::move(instance));
}

// The expected message is text, path and end joined. For the second case that reads "Cannot read",
// the path of Decay_paramdeps.bin and a full stop.
struct ResetFailure {
  const char* name;
  const char* removed;  // the resource file removed after instantiation
  const char* text;     // the message after "fmi3Reset: " and before the file name
  const char* end;      // after the file name
};

void PrintTo(const ResetFailure& f, std::ostream* os) { *os << f.name; }

class ResetFails : public testing::TestWithParam<ResetFailure> {};

TEST_P(ResetFails, ReportsAndLeavesTheInstanceWorking) {
  const ResetFailure& f = GetParam();
  Fmu fmu;
  Host host;
  auto instance = fmu.instantiate(host, false);
  ASSERT_NE(instance, nullptr);
  const std::string removed = fmu.dir() + "/" + f.removed;
  // Removed only now, so the instantiation succeeds and the reset is the first to miss the file.
  std::filesystem::remove(removed);
  {
    Native::Entered entered(*instance);
    fmi::Core* core = instance->instance();
    ASSERT_NE(core, nullptr);
    // Kept for comparison: a failed reset must leave the old records and the old core in place,
    // not half-built new ones.
    SIM_DATA* before = instance->sim_data();
    EXPECT_EQ(instance->reset("fmi3Reset"), 3);
    EXPECT_EQ(instance->sim_data(), before);
    EXPECT_EQ(instance->instance(), core);
    EXPECT_EQ(thread_record(), instance->thread_data());
    EXPECT_EQ(native::current(), &instance->logger());
    // Going through initialization shows that the surviving core still works, beyond its pointer
    // being unchanged.
    EXPECT_EQ(core->enter_initialization_mode(false, 0.0, 0.0, false, 0.0), wasm::fmi_types::OK);
    EXPECT_EQ(core->exit_initialization_mode(), wasm::fmi_types::OK);
  }
  EXPECT_EQ(host.take(),
            (std::vector<Message>{
                {3, "logStatusError", std::string("fmi3Reset: ") + f.text + removed + f.end}}));
  Native::free(std::move(instance));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ResetFails,
    testing::Values(ResetFailure{"init_file_removed", "Decay_init.bin", "could not open ", ""},
                    ResetFailure{"paramdeps_file_removed", "Decay_paramdeps.bin", "Cannot read ",
                                 "."}),
    [](const testing::TestParamInfo<ResetFailure>& info) { return std::string(info.param.name); });

// The model's external-object destructors, counted through a copy of its callback table that
// entry 78 installs.
std::atomic<int> DESTRUCTOR_CALLS{0};
// Has static storage because the simulation data keeps pointing at it after the entry has
// returned.
CALLBACKS COUNTING_TABLE{};

void counting_destructors(SIM_DATA*, THREAD_DATA*) { DESTRUCTOR_CALLS.fetch_add(1); }

int counting_entry78(SIM_DATA* data, THREAD_DATA*) {
  // Copies the installed table first, so every callback except the destructor stays the model's
  // own.
  COUNTING_TABLE = *data->callbacks;
  COUNTING_TABLE.callExternalObjectDestructors = &counting_destructors;
  data->callbacks = &COUNTING_TABLE;
  return 0;
}

struct DestructorCase {
  const char* name;
  bool terminate_first;
  bool reset_first;
  // With terminate and reset, terminate destroys the first core's objects (1), the reset must not
  // destroy them again (still 1), and free destroys those of the new core (2).
  int calls_before_free;
  int calls_after_free;
};

void PrintTo(const DestructorCase& c, std::ostream* os) { *os << c.name; }

class ExternalObjects : public testing::TestWithParam<DestructorCase> {};

TEST_P(ExternalObjects, AreDestroyedOncePerCore) {
  const DestructorCase& c = GetParam();
  Fmu fmu;
  fr::Selection selection;
  selection.entry78 = &counting_entry78;
  fr::select(fmu.model(), selection);
  Host host;
  auto instance = fmu.instantiate(host, false);
  ASSERT_NE(instance, nullptr);
  // The counter is shared by all cases, so it starts from zero once the instance exists.
  DESTRUCTOR_CALLS = 0;
  {
    Native::Entered entered(*instance);
    if (c.terminate_first) {
      ASSERT_EQ(instance->instance()->enter_initialization_mode(false, 0.0, 0.0, false, 0.0),
                wasm::fmi_types::OK);
      ASSERT_EQ(instance->instance()->exit_initialization_mode(), wasm::fmi_types::OK);
      ASSERT_EQ(instance->instance()->terminate(), wasm::fmi_types::OK);
    }
    if (c.reset_first) {
      ASSERT_EQ(instance->reset("fmi3Reset"), 0);
    }
  }
  EXPECT_EQ(DESTRUCTOR_CALLS.load(), c.calls_before_free);
  Native::free(std::move(instance));
  EXPECT_EQ(DESTRUCTOR_CALLS.load(), c.calls_after_free);
  EXPECT_TRUE(host.take().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycles, ExternalObjects,
    testing::Values(DestructorCase{"free", false, false, 0, 1},
                    DestructorCase{"terminate_then_free", true, false, 1, 1},
                    DestructorCase{"reset_then_free", false, true, 1, 2},
                    DestructorCase{"terminate_reset_then_free", true, true, 1, 2}),
    [](const testing::TestParamInfo<DestructorCase>& info) {
      return std::string(info.param.name);
    });

// A co-simulation instance whose flags file names the generic Runge-Kutta method is created; its
// first step fails where the driver is created, with the resolver's refusal at the host.
TEST(CoSimulation, TheGenericRungeKuttaMethodIsRefusedByTheDriver) {
  fr::Options options;
  options.solver = "gbode";
  Fmu fmu(qbx_kit_decay, options);
  Host host;
  auto instance = fmu.instantiate(host, true, std::nullopt, "inst", {0, 0});
  ASSERT_NE(instance, nullptr);
  // Creation keeps the method name as given. It is resolved only when the first step creates the
  // driver.
  EXPECT_EQ(instance->instance()->state().meta.cs_solver, "gbode");
  // Drops what instantiation may have logged, so the last comparison covers only initialization
  // and the step.
  host.take();
  {
    Native::Entered entered(*instance);
    fmi::Core& core = *instance->instance();
    ASSERT_EQ(core.enter_initialization_mode(false, 0.0, 0.0, false, 0.0), wasm::fmi_types::OK);
    ASSERT_EQ(core.exit_initialization_mode(), wasm::fmi_types::OK);
    EXPECT_EQ(core.do_step(0.0, 0.1).status, wasm::fmi_types::Error);
  }
  // The expected text comes from the resolver itself, so the test does not repeat its wording. The
  // result must hold an error before error() may be read.
  const auto refusal = driver::resolve_solver_method("gbode", false);
  ASSERT_FALSE(refusal);
  EXPECT_EQ(host.take(),
            (std::vector<Message>{{3, "logStatusError", refusal.error().message}}));
  Native::free(std::move(instance));
}

struct SolverNotice {
  const char* name;
  native::InterfaceKind interface;
  const char* solver;
  int notices;  // lines naming IDA's Jacobian in the runtime's log during instantiation
};

void PrintTo(const SolverNotice& n, std::ostream* os) { *os << n.name; }

class SolverSetUp : public testing::TestWithParam<SolverNotice> {};

// The integrator set-up of a co-simulation instance is logged at instantiation (IDA warns that
// it colours the internal numerical Jacobian); model exchange logs none.
TEST_P(SolverSetUp, IsLoggedForCoSimulationOnly) {
  const SolverNotice& n = GetParam();
  fr::Options options;
  options.solver = n.solver;
  Fmu fmu(qbx_kit_decay, options);
  Host host;
  // The notice goes to the runtime's log during instantiation, so the capture has to start first.
  // It is taken before the null check, so a failure does not leave it running.
  qbxlog::start_capture();
  auto instance = fmu.instantiate(host, true, std::nullopt, "inst", n.interface);
  const std::string captured = qbxlog::take_capture();
  ASSERT_NE(instance, nullptr);
  int notices = 0;
  // Counts the occurrences: the step moves one character past the last hit so that the search does
  // not find it again.
  for (std::size_t at = 0; (at = captured.find("supported by IDA", at)) != std::string::npos;
       ++at) {
    ++notices;
  }
  EXPECT_EQ(notices, n.notices) << captured;
  Native::free(std::move(instance));
}

// The model exchange case uses the same solver as the first one, so its zero comes from the
// interface and not from the method.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, SolverSetUp,
    testing::Values(SolverNotice{"co_simulation_ida", {0, 0}, "ida", 1},
                    SolverNotice{"co_simulation_with_event_mode_ida", {1, 1}, "ida", 1},
                    SolverNotice{"co_simulation_cvode", {0, 0}, "cvode", 0},
                    SolverNotice{"model_exchange_ida", {2, 0}, "ida", 0}),
    [](const testing::TestParamInfo<SolverNotice>& info) {
      return std::string(info.param.name);
    });

TEST(Threads, EachHostReceivesOnlyItsOwnInstancesMessages) {
  Fmu fmu;
  Host hosts[2];
  std::unique_ptr<Native> instances[2];
  for (int i = 0; i < 2; ++i) {
    instances[i] = fmu.instantiate(hosts[i], true, std::nullopt, i == 0 ? "a" : "b");
    ASSERT_NE(instances[i], nullptr);
  }
  constexpr int N = 500;
  std::atomic<int> ready{0};
  auto run = [&](int i) {
    ready.fetch_add(1);
    // Both threads wait here until the other has arrived, so their entries overlap instead of
    // running one after the other.
    while (ready.load() < 2) {
    }
    for (int k = 0; k < N; ++k) {
      // Entering anew for every message makes each thread swap its logger 500 times while the
      // other does the same.
      Native::Entered entered(*instances[i]);
      wasm::log_status_error(i == 0 ? "a" : "b");
    }
  };
  std::thread t0(run, 0);
  std::thread t1(run, 1);
  t0.join();
  t1.join();
  // Comparing whole lists finds a lost message as well as one sent to the wrong host.
  EXPECT_EQ(hosts[0].take(), std::vector<Message>(N, Message{3, "logStatusError", "a"}));
  EXPECT_EQ(hosts[1].take(), std::vector<Message>(N, Message{3, "logStatusError", "b"}));
  for (auto& instance : instances) Native::free(std::move(instance));
}

// Co-simulation runs of the oscillator: every continuous state after each of the steps.
constexpr int STEPS = 40;
using Trajectory = std::vector<std::vector<double>>;

// Owns one instance and the states recorded from it. The instance is moved out of it to be freed.
struct CoSimulation {
  std::unique_ptr<Native> native;
  Trajectory states;

  void initialize() {
    Native::Entered entered(*native);
    fmi::Core& core = *native->instance();
    ASSERT_EQ(core.enter_initialization_mode(true, 1e-8, 0.0, false, 0.0), wasm::fmi_types::OK);
    ASSERT_EQ(core.exit_initialization_mode(), wasm::fmi_types::OK);
  }
  // Step k runs from 0.05 * k for 0.05, so k must count up from 0 without gaps: the last, k = 39,
  // starts at 1.95. A failed check returns before a row is added and leaves the trajectory short.
  void step(int k) {
    Native::Entered entered(*native);
    fmi::Core& core = *native->instance();
    ASSERT_TRUE(core.do_step(0.05 * k, 0.05).ok());
    auto x = core.get_continuous_states();
    ASSERT_TRUE(x.ok());
    states.push_back(std::move(x.value));
  }
};

// Returns a value, so it can only use EXPECT. Callers have to check native before they step the
// run.
CoSimulation start(Fmu& fmu, Host& host, const char* name) {
  CoSimulation run{fmu.instantiate(host, false, std::nullopt, name, {0, 0}), {}};
  EXPECT_NE(run.native, nullptr);
  if (run.native) run.initialize();
  return run;
}

// Bit for bit, as compared by the vectors' ==.
TEST(Threads, TwoInstancesSteppedFromTwoThreadsGiveTheirOwnRunsResults) {
  Fmu fmu(qbx_kit_oscillator);
  Host host;
  Trajectory alone;
  {
    CoSimulation run = start(fmu, host, "alone");
    ASSERT_NE(run.native, nullptr);
    for (int k = 0; k < STEPS; ++k) run.step(k);
    alone = run.states;
    Native::free(std::move(run.native));
  }
  ASSERT_EQ(alone.size(), static_cast<std::size_t>(STEPS));
  // Guards against a trajectory that never changes, which would make the comparisons below pass
  // without showing anything.
  EXPECT_NE(alone.front(), alone.back());

  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "at once" : "alternately");
    Host hosts[2];
    CoSimulation runs[2] = {start(fmu, hosts[0], "a"), start(fmu, hosts[1], "b")};
    ASSERT_NE(runs[0].native, nullptr);
    ASSERT_NE(runs[1].native, nullptr);
    std::atomic<int> turn{0};
    auto drive = [&](int i) {
      for (int k = 0; k < STEPS; ++k) {
        // turn counts finished steps, and thread i takes step k when it equals 2 * k + i: thread 0
        // goes at 0, 2, 4 and thread 1 at 1, 3, 5.
        if (!at_once) {
          while (turn.load() != 2 * k + i) std::this_thread::yield();
        }
        runs[i].step(k);
        // Advances even when a check inside step failed, so the other thread is not left waiting.
        turn.fetch_add(1);
      }
    };
    std::thread a(drive, 0);
    std::thread b(drive, 1);
    a.join();
    b.join();
    EXPECT_EQ(runs[0].states, alone);
    EXPECT_EQ(runs[1].states, alone);
    for (auto& run : runs) Native::free(std::move(run.native));
    for (auto& h : hosts) EXPECT_TRUE(h.take().empty());
  }
}

TEST(Threads, FourInstantiationsAtOnceSucceedAndChainTheMessageFunctionOnce) {
  Fmu fmu;
  Host hosts[4];
  std::unique_ptr<Native> instances[4];
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Each
    // thread writes only its own slot.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // Holds every thread until all four have started, so that the instantiations run at the same
      // time.
      while (ready.load() < 4) {
      }
      instances[i] = fmu.instantiate(hosts[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (auto& instance : instances) EXPECT_NE(instance, nullptr);
  qbxlog::start_capture();
  infoStreamPrint(quarbel_solvers::LOG_STDOUT, 0, "after four");
  const std::string captured = qbxlog::take_capture();
  // Checked first because find and rfind would also agree if the text were missing. Together the
  // two checks mean exactly one copy, where a message function chained twice could print more.
  EXPECT_NE(captured.find("after four"), std::string::npos) << captured;
  EXPECT_EQ(captured.find("after four"), captured.rfind("after four")) << captured;
  for (auto& instance : instances) {
    // A failed instantiation was only noted above, so the others are still freed here.
    if (instance) Native::free(std::move(instance));
  }
  for (auto& host : hosts) EXPECT_TRUE(host.take().empty());
}

}  // namespace
