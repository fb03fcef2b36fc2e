// libqbopcua loaded with dlopen into a process that provides what a classic simulation
// executable does (the classic runtime's messages, errors and element names, the flag arrays),
// on the hand-made instance of instance.hpp, driven by node-opcua-client (testkit/opcua_client's
// plugin.js): the published nodes, the 5 ms floors, writes as the client sees them, and the
// accepted logins.

#include <gtest/gtest.h>

#include <crypt.h>
#include <dlfcn.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <set>
#include <string>

#include "../instance.hpp"
#include "../ports.hpp"
#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_init.h"
#include "quarbel_testkit/node_client.hpp"
#include "qbx_opcua/node_structures.hpp"
#include "raw_client.hpp"
#include "testkit/temp_dir.hpp"

// The plug-in binds to these at load time: keep them in the executable.
extern "C" void* const quarbel_plugin_needs[] = {
    reinterpret_cast<void*>(&warningStreamPrint), reinterpret_cast<void*>(&throwStreamPrint),
    reinterpret_cast<void*>(&printArrayElementName), reinterpret_cast<void*>(&kvt_thread_data_key),
    reinterpret_cast<void*>(&kvt_do_out_of_memory), reinterpret_cast<void*>(&qbx_flag),
    reinterpret_cast<void*>(&qbx_flagValue)};

namespace {

using nlohmann::json;
using qbopcua::testing::Instance;
using qbopcua::testing::free_port;
using quarbel_testkit::NodeRun;


std::string describe(const NodeRun& run) {
  std::string s;
  for (const auto& step : run.steps) s += step.dump() + "\n";
  return s + run.log;
}

// The plug-in's four entries.
struct Plugin {
  void* library = nullptr;
  decltype(&qbx_embedded_server_init) init = nullptr;
  decltype(&qbx_wait_for_step) wait = nullptr;
  decltype(&qbx_embedded_server_update) update = nullptr;
  decltype(&qbx_embedded_server_deinit) deinit = nullptr;

  Plugin() {
    library = dlopen(QBOPCUA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    init = reinterpret_cast<decltype(init)>(dlsym(library, "qbx_embedded_server_init"));
    wait = reinterpret_cast<decltype(wait)>(dlsym(library, "qbx_wait_for_step"));
    update = reinterpret_cast<decltype(update)>(dlsym(library, "qbx_embedded_server_update"));
    deinit = reinterpret_cast<decltype(deinit)>(dlsym(library, "qbx_embedded_server_deinit"));
  }
  ~Plugin() {
    if (library != nullptr) dlclose(library);
  }
};

class PluginClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quarbel_testkit::node_client_installed()) << "run scripts/install-deps";
    ASSERT_NE(plugin_.library, nullptr) << dlerror();
    ASSERT_NE(plugin_.init, nullptr);
  }
  void start(const std::string& settings_text = "") {
    if (!settings_text.empty())
      setenv("QUARBEL_OPCUA_SETTINGS", dir_.file("settings.conf", settings_text).c_str(), 1);
    port_ = free_port();
    handle_ = plugin_.init(&instance_.record, 0.0, 0.0, "", &Instance::update, port_);
    unsetenv("QUARBEL_OPCUA_SETTINGS");
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) plugin_.deinit(handle_);
  }
  NodeRun client(const std::string& scenario, std::vector<std::string> args = {}) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return quarbel_testkit::run_node_client("opc.tcp://127.0.0.1:" + std::to_string(port_),
                                            std::string("plugin.") + info->name(), scenario, args, 120000,
                                            "plugin.js");
  }

  Plugin plugin_;
  Instance instance_;
  testkit::TempDir dir_;
  void* handle_ = nullptr;
  int port_ = 0;
};

TEST_F(PluginClient, ObjectsListsEveryNodeAndFiveMillisecondsHold) {
  start();
  const NodeRun run = client("browse");
  const auto* objects = run.step("objects");
  ASSERT_NE(objects, nullptr) << describe(run);
  std::set<std::string> ids;
  for (const auto& r : (*objects)["refs"]) ids.insert(r["id"].get<std::string>() + " " + r["name"].get<std::string>());
  const std::set<std::string> expected = {
      "ns=0;i=10000 1:Quarbel.step", "ns=0;i=10001 1:Quarbel.run", "ns=0;i=10002 1:Quarbel.realTimeScalingFactor",
      "ns=0;i=10003 1:Quarbel.enableStopTime", "ns=0;i=10004 1:time", "ns=0;i=10005 1:Quarbel.terminate",
      "ns=1;i=100000000 1:x", "ns=1;i=100000001 1:der(x)", "ns=1;i=100000002 1:y[1]", "ns=1;i=100000003 1:y[2]",
      "ns=1;i=100000004 1:y[3]", "ns=1;i=100000005 1:u", "ns=1;i=200000000 1:b", "ns=1;i=200000001 1:bi",
      "ns=1;i=300000000 1:k", "ns=1;i=300000001 1:n", "ns=1;i=400000000 1:p", "ns=1;i=500000000 1:ip",
      "ns=1;i=600000000 1:bp", "ns=1;i=150000000 1:ya[1]", "ns=1;i=150000001 1:ya[2]", "ns=1;i=150000002 1:ya[3]",
      "ns=1;i=250000000 1:nbi", "ns=1;i=550000000 1:ipa"};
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
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto* w = run.step("writes");
  ASSERT_NE(w, nullptr) << describe(run);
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
  std::atomic<bool> done{false};
  std::thread simulation([&] {
    double t = 0;
    int terminate = 0;
    plugin_.wait(handle_);
    while (!done && terminate == 0) {
      instance_.real_values[1] = -instance_.real_values[0] + instance_.input_values[0];
      instance_.real_values[0] += 0.25 * instance_.real_values[1];
      t += 0.25;
      plugin_.update(handle_, &terminate, t);
    }
  });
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
        hel[5] = hel[6] = hel[7] = 0;
        c.send_bytes(hel);
        closed += c.closed_by_server();
      }
      {
        qbx_opcua::testing::RawClient c(port);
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
      for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<qbx_opcua::testing::RawClient>(port));
    }
  });
  const NodeRun run = client("steps");
  hostile.join();
  EXPECT_EQ(closed, 9);
  // The access scenario writes run true: the simulation leaves its last wait and stops.
  done = true;
  const NodeRun release = client("access");
  const auto* s = run.step("steps");
  ASSERT_NE(s, nullptr) << describe(run);
  // The first step write releases the initial wait, each further one exactly one update.
  EXPECT_EQ((*s)["times"], json::parse("[0.25, 0.5, 0.75, 1.0, 1.25]")) << describe(run);
  simulation.join();
  EXPECT_NE(release.step("access"), nullptr) << describe(release);
}

// Updates at full speed with every real equal to the time: each value a client reads is a time
// the simulation published (a multiple of 1/1024 up to the last one).
TEST_F(PluginClient, EveryValueReadIsATimeThatWasPublished) {
  start();
  std::atomic<bool> done{false};
  std::atomic<double> last{0};
  std::thread simulation([&] {
    int terminate = 0;
    plugin_.wait(handle_);
    for (std::int64_t k = 1; !done; ++k) {
      const double t = static_cast<double>(k) / 1024;
      for (double& v : instance_.real_values) v = t;
      plugin_.update(handle_, &terminate, t);
      last = t;
    }
  });
  const NodeRun run = client("reads");  // writes run true first
  done = true;
  simulation.join();
  const auto* r = run.step("reads");
  ASSERT_NE(r, nullptr) << describe(run);
  ASSERT_EQ((*r)["values"].size(), 900u);
  for (const auto& v : (*r)["values"]) {
    const double x = v.get<double>();
    EXPECT_EQ(x * 1024, std::floor(x * 1024)) << x;
    EXPECT_LE(x, last.load());
  }
}

struct AccessCase {
  std::string name;
  std::string settings;
  std::vector<std::string> login;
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
  EXPECT_EQ((*a)["read"], "Good");
  EXPECT_EQ((*a)["userAccessLevel"], c.user_access_level);
}

std::string user_line() {
  crypt_data data{};
  const char* hash = crypt_r("right horse", "$6$saltsalt$", &data);
  return std::string("user=ann:") + (hash ? hash : "") + "\n";
}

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
