// libqbopcua loaded with dlopen by the testkit's stand-in of the classic simulation executable
// (its model instance, the classic runtime's symbols, its simulation loop), driven by
// node-opcua-client (testkit/opcua_client's plugin.js): the published nodes, the 5 ms floors,
// writes as the client sees them, stepping and stopping, parameter dependencies and the
// accepted logins.

#include <gtest/gtest.h>

#include <crypt.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "../dependency_files.hpp"
#include "../ports.hpp"
#include "quarbel_testkit/classic_loader.hpp"
#include "quarbel_testkit/node_client.hpp"
#include "qbx_opcua/node_structures.hpp"
#include "raw_client.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using nlohmann::json;
using qbopcua::testing::free_port;
using qbopcua::testing::tunable_p;
using quarbel_testkit::NodeRun;
namespace cl = quarbel_testkit::classic_loader;
namespace pw = quarbel_testkit::paramdeps_writer;

// Each test plays both ends of one connection: a loader in this process holds the model and its
// simulation loop, while a scripted client reads and writes nodes over loopback and returns its
// findings as named JSON steps. start brings up the loader on a fresh port before client can
// connect to it. Tests that need a running loop put it on a second thread, because client keeps
// the test thread until the scenario ends, and a write from the client releases the loop's initial
// wait. The outcome is collected or the thread joined before the loader's own values are compared
// with what the client saw.
std::string describe(const NodeRun& run) {
  std::string s;
  for (const auto& step : run.steps) s += step.dump() + "\n";
  return s + run.log;
}

class PluginClient : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so an absent client shows as this one message
  // and not as missing steps.
  void SetUp() override { ASSERT_TRUE(quarbel_testkit::node_client_installed()) << "run scripts/install-deps"; }
  // Returns void because the ASSERT macros leave with a plain return, which ends this helper and
  // not the calling test.
  void start(const std::string& settings_text = "", const cl::Description& model = cl::standard_model()) {
    loader_ = std::make_unique<cl::Loader>(model, QBOPCUA_LIBRARY);
    ASSERT_EQ(loader_->error(), "");
    if (!settings_text.empty())
      setenv("QUARBEL_OPCUA_SETTINGS", dir_.file("settings.conf", settings_text).c_str(), 1);
    port_ = free_port();
    const bool started = loader_->start(port_);
    // Cleared before the assertion, so a failed start cannot hand this test's settings to the next
    // test in the process.
    unsetenv("QUARBEL_OPCUA_SETTINGS");
    ASSERT_TRUE(started) << loader_->error();
  }
  // Members are destroyed in reverse order of declaration, and a derived fixture's before these.
  // Without this reset the temporary directories would go while the loader still exists.
  void TearDown() override { loader_.reset(); }
  // The outcome of a run of the loader, stopped after its next update unless it is to end by
  // itself; a run left waiting for a client is released by a write of run true.
  cl::Outcome end_run(std::future<cl::Outcome>& simulation, bool stop = true) {
    if (stop) loader_->stop();
    // The bounded wait turns a loop that never ends into a failure with a message instead of a
    // hung test.
    if (simulation.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Not fatal: this function returns a value, so an ASSERT would not compile here, and the run
      // still has to be released before get can return.
      ADD_FAILURE() << "the run was still going";
      loader_->stop();
      client("control", {"run"});
    }
    return simulation.get();
  }
  NodeRun client(const std::string& scenario, std::vector<std::string> args = {}) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("plugin.") + info->name();
    // Parameterized tests have a slash in their name:
    // TheRunAsTheClientAsks/TerminateEndsItAtTheNextUpdate is passed on as
    // plugin.TheRunAsTheClientAsks.TerminateEndsItAtTheNextUpdate.
    std::replace(name.begin(), name.end(), '/', '.');
    return quarbel_testkit::run_node_client("opc.tcp://127.0.0.1:" + std::to_string(port_), name, scenario, args,
                                            120000, "plugin.js");
  }

  std::unique_ptr<cl::Loader> loader_;
  testkit::TempDir dir_;
  int port_ = 0;
};

TEST_F(PluginClient, ObjectsListsEveryNodeAndFiveMillisecondsHold) {
  start();
  const NodeRun run = client("browse");
  const auto* objects = run.step("objects");
  ASSERT_NE(objects, nullptr) << describe(run);
  std::set<std::string> ids;
  // Id and browse name are joined into one key, so a right id under a wrong name fails the
  // comparison too.
  for (const auto& r : (*objects)["refs"]) ids.insert(r["id"].get<std::string>() + " " + r["name"].get<std::string>());
  const std::set<std::string> expected = {
      "ns=0;i=10000 1:Quarbel.step", "ns=0;i=10001 1:Quarbel.run", "ns=0;i=10002 1:Quarbel.realTimeScalingFactor",
      "ns=0;i=10003 1:Quarbel.enableStopTime", "ns=0;i=10004 1:time", "ns=0;i=10005 1:Quarbel.terminate",
      "ns=1;i=100000000 1:x", "ns=1;i=100000001 1:der(x)", "ns=1;i=100000002 1:y[1]", "ns=1;i=100000003 1:y[2]",
      "ns=1;i=100000004 1:y[3]", "ns=1;i=100000005 1:u", "ns=1;i=200000000 1:b", "ns=1;i=200000001 1:bi",
      "ns=1;i=300000000 1:k", "ns=1;i=300000001 1:n", "ns=1;i=400000000 1:p", "ns=1;i=500000000 1:ip",
      "ns=1;i=600000000 1:bp", "ns=1;i=150000000 1:ya[1]", "ns=1;i=150000001 1:ya[2]", "ns=1;i=150000002 1:ya[3]",
      "ns=1;i=250000000 1:nbi", "ns=1;i=550000000 1:ipa"};
  // The Objects folder also holds the standard's own nodes, such as Server, which are left out.
  // All of namespace 1 is kept, so an unexpected model node fails the test just as a missing one
  // does.
  std::set<std::string> ours;
  for (const auto& id : ids)
    if (id.starts_with("ns=1;") || id.starts_with("ns=0;i=1000")) ours.insert(id);
  EXPECT_EQ(ours, expected) << describe(run);
  const auto* sub = run.step("subscription");
  ASSERT_NE(sub, nullptr) << describe(run);
  EXPECT_EQ((*sub)["publishing"], 5);
  EXPECT_EQ((*sub)["sampling"], 5);
}

TEST_F(PluginClient, WritesAreAnsweredAsTheClientSeesThem) {
  start();
  ::testing::internal::CaptureStderr();
  const NodeRun run = client("writes");
  // Taken before the first fatal assertion: an early return would leave the capture open, and
  // GoogleTest aborts when a second one is started.
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto* w = run.step("writes");
  ASSERT_NE(w, nullptr) << describe(run);
  // The whole object is compared, so an answer that is missing or additional fails as well as a
  // wrong status.
  EXPECT_EQ((*w)["results"], json::parse(R"({
    "kind seven": "BadNodeIdUnknown", "namespace two": "BadNodeIdUnknown", "no real alias": "BadNodeIdUnknown",
    "int32 to integer input": "BadTypeMismatch", "array of int64 to integer input": "BadTypeMismatch",
    "derivative": "BadNotWritable", "algebraic": "BadNotWritable", "parameter without file": "BadNotWritable",
    "int32 to step": "BadTypeMismatch", "time": "BadNotWritable", "state": "Good", "integer input": "Good",
    "integer input above i32": "BadOutOfRange", "negated boolean alias": "Good"})"))
      << describe(run);
  EXPECT_NE(err.find(": Bad OPC result\n"), std::string::npos) << err;
}

// The loader's loop: x' = -x + u by explicit Euler with one update per output step of 0.25.
TEST_F(PluginClient, EachStepWriteReleasesOneOutputStepWhileHostileClientsConnect) {
  start();
  // The loop gets its own thread and sits in its initial wait until the steps scenario writes its
  // first step.
  auto simulation = std::async(std::launch::async, [&] { return loader_->run({.step = 0.25}); });
  // Hostile clients meanwhile: a damaged hello, a message on a channel never opened, a megabyte
  // of zeros, and idle connections.
  std::atomic<int> closed{0};
  std::thread hostile([&] {
    const auto port = static_cast<std::uint16_t>(port_);
    std::vector<std::unique_ptr<qbx_opcua::testing::RawClient>> idle;
    for (int round = 0; round < 3; ++round) {
      {
        qbx_opcua::testing::RawClient c(port);
        auto hel = qbx_opcua::testing::RawClient::hello_bytes(qbx_opcua::testing::RawClient::default_hello());
        hel[4] = 3;  // a message size smaller than its own header
        // Bytes 4 to 7 of the header are the little-endian message size, so 3, 0, 0, 0 reads as 3,
        // less than the 8 bytes of the header itself.
        hel[5] = hel[6] = hel[7] = 0;
        c.send_bytes(hel);
        closed += c.closed_by_server();
      }
      {
        qbx_opcua::testing::RawClient c(port);
        // A proper hello comes first, so that the refusal is due to the unknown channel 12345 and
        // not to the handshake.
        c.hello();
        c.set_channel(12345, 1);
        c.send_request(qbx_opcua::ReadRequest{});
        closed += c.closed_by_server();
      }
      {
        qbx_opcua::testing::RawClient c(port);
        c.send_bytes(std::vector<std::uint8_t>(1 << 20, 0));
        closed += c.closed_by_server();
      }
      // Kept in the vector until the thread ends: 5, then 10, then 15 open connections that never
      // send a byte, while the stepping client has to be served beside them.
      for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<qbx_opcua::testing::RawClient>(port));
    }
  });
  const NodeRun run = client("steps");
  // Joined before any fatal assertion, since destroying a std::thread that is still joinable
  // terminates the program.
  hostile.join();
  // Three rounds with three refused connections each; the idle ones are not counted.
  EXPECT_EQ(closed, 9);
  // The access scenario writes run true: the simulation leaves its last wait and stops.
  loader_->stop();
  const NodeRun release = client("access");
  const auto* s = run.step("steps");
  // The stop and the release come before this first early exit, because the future of std::async
  // blocks in its destructor until the run has returned.
  ASSERT_NE(s, nullptr) << describe(run);
  // The first step write releases the initial wait, each further one exactly one update.
  EXPECT_EQ((*s)["times"], json::parse("[0.25, 0.5, 0.75, 1.0, 1.25]")) << describe(run);
  const cl::Outcome o = simulation.get();
  EXPECT_EQ(o.error, "");
  EXPECT_NE(release.step("access"), nullptr) << describe(release);
  // Euler on x' = -x + 2 from x = 1 with h = 0.25: x_n = 2 - 0.75^n.
  EXPECT_DOUBLE_EQ(loader_->reals()[0], 2 - std::pow(0.75, static_cast<double>(o.updates)));
}

// Updates at full speed with every real equal to the time: each value a client reads is a time
// the simulation published (a multiple of 1/1024 up to the last one).
TEST_F(PluginClient, EveryValueReadIsATimeThatWasPublished) {
  start();
  std::atomic<bool> done{false};
  std::atomic<double> last{0};
  std::thread simulation([&] {
    // Nothing is published until the client writes run, so the first time it can meet from this
    // loop is 1/1024.
    loader_->wait();
    for (std::int64_t k = 1; !done; ++k) {
      const double t = static_cast<double>(k) / 1024;
      // All reals are set before update publishes them together with the time they stand for.
      for (double& v : loader_->reals()) v = t;
      loader_->update(t);
      // Stored only after update, so a client can briefly be ahead of it; the bound is therefore
      // checked after the join, when it holds the final time.
      last = t;
    }
  });
  const NodeRun run = client("reads");  // writes run true first
  done = true;
  // The thread refers to locals of this test and must be joined before an assertion can return.
  simulation.join();
  const auto* r = run.step("reads");
  ASSERT_NE(r, nullptr) << describe(run);
  ASSERT_EQ((*r)["values"].size(), 900u);
  for (const auto& v : (*r)["values"]) {
    const double x = v.get<double>();
    // Division by 1024 is exact in binary, so no tolerance is needed: 3/1024 times 1024 is exactly
    // 3, while a value between two published times leaves a fraction.
    EXPECT_EQ(x * 1024, std::floor(x * 1024)) << x;
    EXPECT_LE(x, last.load());
  }
}

// How the client ends the loader's run: the stop-time switch switched on ends it at the stop
// time (1, four output steps), terminate at the next update, and the switch cannot be changed
// while terminating. The write of run releases the initial wait, which hands the factor to the
// loader's update callback, changed or not; running, the factor is handed on only when changed.
struct EndCase {
  std::string name;
  // Written in this order. run comes last because the loop stands in its initial wait until then,
  // so the earlier writes are in place before the first update.
  std::vector<std::string> writes;
  std::vector<std::string> results;
  long updates;
  double time;
  bool terminated;
  bool reached_stop_time;
  // Every value handed to the update callback, in order. It must not be empty, since the test
  // compares its last element with the loader's record.
  std::vector<double> factors;
  // GoogleTest prints parameters through this function and would otherwise show the bytes of the
  // struct.
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class Ends : public PluginClient, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Ends, TheRunAsTheClientAsks) {
  const auto& c = GetParam();
  start();
  auto simulation = std::async(std::launch::async, [&] { return loader_->run({.step = 0.25}); });
  const NodeRun run = client("control", c.writes);
  const auto* r = run.step("control");
  // Not fatal, because an early return would skip end_run, and the future's destructor would then
  // wait without a limit for a run nobody releases.
  EXPECT_NE(r, nullptr) << describe(run);
  if (r != nullptr) {
    EXPECT_EQ((*r)["results"], json(c.results)) << describe(run);
  }
  // No stop is requested: the run has to end through the client's writes alone, and a stop from
  // here would hide one that does not.
  const cl::Outcome o = end_run(simulation, false);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.updates, c.updates);
  EXPECT_EQ(o.time, c.time);
  EXPECT_EQ(o.terminated, c.terminated);
  EXPECT_EQ(o.reached_stop_time, c.reached_stop_time);
  EXPECT_EQ(loader_->factors(), c.factors);
  EXPECT_EQ(loader_->record().realTimeScalingFactor, c.factors.back());
}

INSTANTIATE_TEST_SUITE_P(
    Client, Ends,
    ::testing::Values(
        EndCase{"StopTimeSwitchEndsItAtTheStopTime", {"enableStopTime", "run"}, {"Good", "Good"}, 4, 1.0, false, true,
                {1.0}},
        EndCase{"AWrittenFactorReachesTheLoaderOnce",
                {"realTimeScalingFactor", "enableStopTime", "run"},
                {"Good", "Good", "Good"},
                4,
                1.0,
                false,
                true,
                {0.5}},
        EndCase{"TerminateEndsItAtTheNextUpdate",
                {"terminate", "enableStopTime", "run"},
                {"Good", "BadRequestNotAllowed", "Good"},
                1,
                0.25,
                true,
                false,
                {1.0}}),
    [](const auto& info) { return info.param.name; });

TEST_F(PluginClient, APortTakenEndsTheRunWithItsCause) {
  const qbopcua::testing::TakenPort taken;
  const int port = taken.port();
  ASSERT_NE(port, 0);
  // Built by hand, because the fixture's start picks a free port itself.
  loader_ = std::make_unique<cl::Loader>(cl::standard_model(), QBOPCUA_LIBRARY);
  ::testing::internal::CaptureStdout();
  // start succeeds even though the port is taken; the failure to listen only comes out as the
  // error of run.
  ASSERT_TRUE(loader_->start(port)) << loader_->error();
  auto simulation = std::async(std::launch::async, [&] { return loader_->run({.step = 0.25}); });
  const bool ended = simulation.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended) << "the run waits for a server that never listened";
  const cl::Outcome o = simulation.get();
  // rfind from position 0 tests for a prefix. The cause after the colon is the system's and is
  // left open.
  EXPECT_EQ(o.error.rfind("the OPC UA server could not listen on port " + std::to_string(port) + ": ", 0), 0u)
      << o.error;
  EXPECT_EQ(o.updates, 0);
  ::testing::internal::CaptureStderr();
  // Called here and not left to TearDown, so that its message falls inside the capture.
  loader_->finish();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("OPC UA server did not shut down cleanly\n"),
            std::string::npos);
}

// Parameter dependencies through the client, files from the testkit writer in the working
// directory (or where -inputPath says): the real parameter p (slot (6 + 0) * 8) is tunable, and
// the entry that depends on it recomputes q = 2p (slot (6 + 1) * 8) in the tunable-parameter
// callback.
enum class DependencyFile { none, flag_byte_zero, malformed, tunable, unflagged_entry, in_input_path };

struct DependencyCase {
  std::string name;
  DependencyFile file;
  std::string write;
  // Bit 1 stands for readable and bit 2 for writable, so 1 is read-only and 3 is both.
  int access_level;
  double p;
  // 3.0 is the start value and stays where the callback does not run; 5.0 is twice the written
  // 2.5.
  double q;
  std::vector<std::vector<std::uint8_t>> selections;
  bool warned;
  friend void PrintTo(const DependencyCase& c, std::ostream* os) { *os << c.name; }
};

class Dependencies : public PluginClient, public ::testing::WithParamInterface<DependencyCase> {
 protected:
  // The dependency files are written by relative name, so the scratch directory has to be in place
  // before the test body writes one and start looks for it.
  qbopcua::testing::ScratchWorkingDirectory work_;
};

TEST_P(Dependencies, DecideWritesAndRecomputation) {
  const auto& c = GetParam();
  const std::string file = "M_paramdeps.bin";
  testkit::TempDir inputs;
  // Static because the flag table keeps the bare pointer from c_str, which has to stay valid
  // beyond this function.
  static std::string input_path;
  switch (c.file) {
    case DependencyFile::none:
      break;
    case DependencyFile::flag_byte_zero: {
      // The same content as the tunable case except for this one flag, so the difference in the
      // result comes from it alone.
      auto zero = tunable_p();
      zero.global_flag = 0;
      ASSERT_TRUE(pw::write_file(file, pw::write(zero)));
      break;
    }
    case DependencyFile::malformed:
      work_.dir().file(file, "not a dependency file");
      break;
    case DependencyFile::tunable:
      ASSERT_TRUE(pw::write_file(file, pw::write(tunable_p())));
      break;
    case DependencyFile::unflagged_entry:
      ASSERT_TRUE(pw::write_file(file, pw::write(tunable_p(0))));
      break;
    case DependencyFile::in_input_path:
      // Written only here and not in the working directory, so a write answered Good shows that
      // the flag was followed.
      ASSERT_TRUE(pw::write_file(inputs.path() + "/" + file, pw::write(tunable_p())));
      input_path = inputs.path();
      qbx_flag[50] = 1;
      qbx_flagValue[50] = input_path.c_str();
      break;
  }
  cl::Description model = cl::standard_model();
  // Appended behind p, which makes it index 1 in the callback below. Its start value 3.0 already
  // equals 2 * 1.5.
  model.real_parameters.push_back({"q", "", -1, 1, 3.0});
  ::testing::internal::CaptureStdout();
  // The warning about a bad file is printed during start, so only this call is captured.
  start("", model);
  const std::string out = ::testing::internal::GetCapturedStdout();
  loader_->selection_length = 1;
  loader_->on_tunable = [](cl::Loader& l) { l.real_parameters()[1] = 2 * l.real_parameters()[0]; };
  auto simulation = std::async(std::launch::async, [&] { return loader_->run({.step = 0.25}); });
  const NodeRun run = client("parameter");  // ends with run true
  const cl::Outcome o = end_run(simulation);
  const auto* r = run.step("parameter");
  ASSERT_NE(r, nullptr) << describe(run);
  EXPECT_EQ((*r)["write"], c.write) << describe(run);
  EXPECT_EQ((*r)["accessLevel"], c.access_level);
  EXPECT_EQ((*r)["p"], c.p);
  EXPECT_EQ((*r)["q"], c.q);
  EXPECT_EQ(loader_->selections(), c.selections);
  // The loader's own memory is checked besides the client's reading, which shows that the write
  // reached the model.
  EXPECT_EQ(loader_->real_parameters()[0], c.p);
  EXPECT_EQ(o.error, "");
  const std::string warning = "OPC UA: the parameters are read-only: ./M_paramdeps.bin is not a parameter dependency file.";
  // With a warning expected the full sentence must appear; otherwise the bare word read-only must
  // not occur, which rules out a differently worded warning too.
  EXPECT_EQ(out.find(c.warned ? warning : "read-only") != std::string::npos, c.warned) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Dependencies,
    ::testing::Values(
        DependencyCase{"NoFileLeavesThemReadOnly", DependencyFile::none, "BadNotWritable", 1, 1.5, 3.0, {}, false},
        DependencyCase{"AFlagByteOfZeroLeavesThemReadOnly", DependencyFile::flag_byte_zero, "BadNotWritable", 1, 1.5,
                       3.0, {}, false},
        DependencyCase{"AMalformedFileIsReportedAndLeavesThemReadOnly", DependencyFile::malformed, "BadNotWritable", 1,
                       1.5, 3.0, {}, true},
        DependencyCase{"ATunableSlotRecomputesThroughTheCallback", DependencyFile::tunable, "Good", 3, 2.5, 5.0, {{1}},
                       false},
        DependencyCase{"AnUnflaggedEntryRefreshesWithoutTheCallback", DependencyFile::unflagged_entry, "Good", 3, 2.5,
                       3.0, {}, false},
        DependencyCase{"TheInputPathFlagNamesTheDirectory", DependencyFile::in_input_path, "Good", 3, 2.5, 5.0, {{1}},
                       false}),
    [](const auto& info) { return info.param.name; });

struct AccessCase {
  std::string name;
  std::string settings;
  std::vector<std::string> login;
  // When false, the test ends after the session step and the two fields below are not looked at.
  bool session;
  std::string write;
  int user_access_level;
  friend void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }
};

class Access : public PluginClient, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(Access, FollowsTheSettings) {
  const auto& c = GetParam();
  start(c.settings);
  const NodeRun run = client("access", c.login);
  const auto* s = run.step("session");
  ASSERT_NE(s, nullptr) << describe(run);
  EXPECT_EQ((*s)["ok"].get<bool>(), c.session) << describe(run);
  if (!c.session) return;
  const auto* a = run.step("access");
  ASSERT_NE(a, nullptr) << describe(run);
  EXPECT_EQ((*a)["write"], c.write) << describe(run);
  // Reading works in every case that gets a session; the settings decide only about writing.
  EXPECT_EQ((*a)["read"], "Good");
  EXPECT_EQ((*a)["userAccessLevel"], c.user_access_level);
}

std::string user_line() {
  // crypt_r needs a zeroed work area and returns a pointer into it, so the hash is copied into the
  // string before data goes out of scope.
  crypt_data data{};
  const char* hash = crypt_r("right horse", "$6$saltsalt$", &data);
  return std::string("user=ann:") + (hash ? hash : "") + "\n";
}

// The two password cases share one settings text and differ only in what is typed. The malformed
// case shows that a valid anonymous=on does not survive a bad line after it.
INSTANTIATE_TEST_SUITE_P(
    Settings, Access,
    ::testing::Values(AccessCase{"DefaultLocalAllowsControl", "", {}, true, "Good", 3},
                      AccessCase{"ReadRefusesWrites", "anonymous=read\n", {}, true, "BadUserAccessDenied", 1},
                      AccessCase{"OffRefusesAnonymousSessions", "anonymous=off\n", {}, false, "", 0},
                      AccessCase{"MalformedFileReadsRestrictively", "anonymous=on\nthis is not a setting\n", {}, true,
                                 "BadUserAccessDenied", 1},
                      AccessCase{"RightPassword", "anonymous=read\n" + user_line(), {"ann", "right horse"}, true, "Good", 3},
                      AccessCase{"WrongPassword", "anonymous=read\n" + user_line(), {"ann", "wrong horse"}, false, "", 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
