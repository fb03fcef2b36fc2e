// The node services against a real OPC UA client, node-opcua-client (testkit/opcua_client's
// services.js), on a server that publishes a test record of a few hundred data-source
// variables: browsing page by page, translating paths, reading every attribute, writing,
// subscriptions with fast sampling, and the ends of sessions (timeout, a dropped channel, a
// client that vanishes, CloseSession with deleteSubscriptions).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "running_server.hpp"

namespace qbx_opcua {
namespace {

using nlohmann::json;
using quarbel_testkit::NodeRun;
using testing::describe;

// Two minutes for one scenario. A run that reaches this limit comes back with timed_out set, which
// expect_ok reports together with the steps so far.
constexpr int client_time_limit_ms = 120000;
constexpr std::size_t record_size = 100;  // per kind: 300 variables and two more

// Each test has a server of its own, runs one scenario of services.js against it and then checks
// the steps the client reported. The server's own state may be looked at only after stop(), since
// the server thread can still change it until it is joined.
class NodeServices : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves the rest of the members unset. GoogleTest then skips the test body
  // but still calls TearDown, which is why stop() checks for a thread that never started and a
  // null server.
  void SetUp() override {
    ASSERT_TRUE(quarbel_testkit::node_client_installed())
        << "node-opcua-client is missing: run scripts/install-deps";
    running_server_ = std::make_unique<testing::RunningServer>(record_size);
    ASSERT_TRUE(running_server_->listening());
    server_ = &running_server_->server();
    // The counter changes every 20 ms.
    ticker_ = std::thread([this] {
      // The counter rises by exactly one a turn, and the subscription test depends on that when it
      // wants each value to be one above the last. The sleep is a lower bound, so a turn may take
      // longer than 20 ms.
      while (ticking_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++running_server_->record().counter;
      }
    });
    url_ = running_server_->url();
  }
  void TearDown() override { stop(); }
  // Stops the server thread; afterwards its state may be looked at from the test.
  void stop() {
    // The ticker is joined first because it writes to the record inside running_server_. Tests
    // that call stop() themselves get a second call from TearDown, which finds nothing left to
    // join. The server object is kept, so server_ and record() stay valid.
    ticking_ = false;
    if (ticker_.joinable()) ticker_.join();
    if (running_server_) running_server_->stop();
  }
  // Blocks until the scenario has ended. The test's name goes into the run's name, so two tests do
  // not share one.
  NodeRun client(const std::string& scenario) {
    return quarbel_testkit::run_node_client(url_, "services." + testing::current_test_name(), scenario, {},
                                            client_time_limit_ms, "services.js");
  }
  // Every step of the run, all with ok true, and the named ones present.
  static void expect_ok(const NodeRun& run, std::initializer_list<const char*> steps) {
    // An ASSERT in this helper leaves only the helper, not the calling test. Callers therefore
    // check a step's pointer again before they use it.
    ASSERT_TRUE(run.started) << describe(run);
    ASSERT_FALSE(run.timed_out) << describe(run);
    // A step without an "ok" field counts as failed.
    for (const auto& s : run.steps) EXPECT_TRUE(s.value("ok", false)) << describe(run);
    for (const char* name : steps) EXPECT_NE(run.step(name), nullptr) << name << "\n" << describe(run);
  }
  testing::TestRecord& record() { return running_server_->record(); }

  std::unique_ptr<testing::RunningServer> running_server_;
  // Borrowed from running_server_, which owns the server until the fixture is destroyed.
  Server* server_ = nullptr;
  // Atomic because the test thread clears it while the ticker thread reads it.
  std::atomic<bool> ticking_{true};
  std::thread ticker_;
  std::string url_;
};

TEST_F(NodeServices, BrowsesObjectsWholeAndPageByPageAndTranslatesPaths) {
  const NodeRun run = client("browse");
  expect_ok(run, {"browse", "browse_pages", "browse_release", "translate", "namespaces"});
  const auto* b = run.step("browse");
  ASSERT_NE(b, nullptr);
  // The Server object, three kinds of 100 variables and the two more: 1 + 300 + 2 = 303.
  const std::size_t count = 1 + 3 * record_size + 2;
  EXPECT_EQ((*b)["count"], count);
  // Order matters: the Server object comes first, and the kinds alternate, so flag_0 follows
  // real_0 directly and not after all the reals.
  EXPECT_EQ((*b)["first"], json::parse(R"(["Server", "1:real_0", "1:flag_0"])"));
  EXPECT_EQ((*b)["typeDefinition"], "ns=0;i=2004");
  const auto* p = run.step("browse_pages");
  ASSERT_NE(p, nullptr);
  // Rounds up to whole pages of 25: (303 + 24) / 25 = 13, that is twelve full pages and a last one
  // of three.
  EXPECT_EQ((*p)["pages"], (count + 24) / 25);
  EXPECT_EQ((*run.step("browse_release"))["after"], "BadContinuationPointInvalid");
  // Each path is answered on its own: the third has no match and an empty target list, and the
  // other two are still Good.
  const auto& t = (*run.step("translate"))["results"];
  EXPECT_EQ(t, json::parse(R"([{"status": "Good", "targets": ["ns=0;i=2259"]},
                               {"status": "Good", "targets": ["ns=1;i=1005"]},
                               {"status": "BadNoMatch", "targets": []}])"))
      << describe(run);
  EXPECT_EQ((*run.step("namespaces"))["namespaces"],
            json::parse(R"(["http://opcfoundation.org/UA/", "urn:quarbel:opcua:server"])"));
}

// The attributes each node class has, as the address space model lists them (the optional
// ones this server gives: ArrayDimensions of a variable; not the Value of a variable type,
// nor DataTypeDefinition, RolePermissions, AccessRestrictions or AccessLevelEx).
std::set<int> attributes_of(const std::string& kind) {
  std::set<int> common{1, 2, 3, 4, 5, 6, 7};
  // Works on a copy, so each kind starts from the seven common attributes. A variable, for one,
  // ends up with 7 + 8 = 15.
  auto with = [&](std::initializer_list<int> more) {
    auto s = common;
    s.insert(more);
    return s;
  };
  if (kind == "variable") return with({13, 14, 15, 16, 17, 18, 19, 20});
  if (kind == "object") return with({12});
  if (kind == "variableType") return with({8, 14, 15, 16});
  if (kind == "referenceType") return with({8, 9, 10});
  return with({8});  // objectType, dataType
}

TEST_F(NodeServices, ReadsEveryAttributeOfEachNodeClassAndTheValues) {
  const NodeRun run = client("read");
  expect_ok(run, {"values"});
  // Counted because the loop would also pass on a run that reported no attributes at all. Six is
  // the four kinds attributes_of names and the two that share its last line.
  int classes = 0;
  for (const auto& step : run.steps) {
    if (step.value("step", "") != "attributes") continue;
    ++classes;
    const std::string kind = step["kind"];
    SCOPED_TRACE(kind);
    const auto present = attributes_of(kind);
    for (const auto& a : step["attributes"]) {
      const int id = a["id"];
      // Checks both ways: an attribute the class has must be readable, and one it lacks must be
      // refused with this very status.
      EXPECT_EQ(a["status"], present.contains(id) ? "Good" : "BadAttributeIdInvalid") << "attribute " << id;
    }
    const auto& attrs = step["attributes"];
    if (kind == "variable") {
      // The array is indexed by attribute id minus one: attrs[0] is attribute 1, the NodeId, and
      // attrs[12] is attribute 13, the Value. This needs the script to report the ids from 1
      // upwards without gaps.
      EXPECT_EQ(attrs[0]["value"], json::parse(R"({"type": "NodeId", "value": "ns=1;i=1003"})"));
      EXPECT_EQ(attrs[1]["value"], json::parse(R"({"type": "Int32", "value": 2})"));
      EXPECT_EQ(attrs[2]["value"], json::parse(R"({"type": "QualifiedName", "value": "1:real_3"})"));
      EXPECT_EQ(attrs[12]["value"], json::parse(R"({"type": "Double", "value": 1.5})"));
      EXPECT_EQ(attrs[13]["value"], json::parse(R"({"type": "NodeId", "value": "ns=0;i=11"})"));
      EXPECT_EQ(attrs[14]["value"], json::parse(R"({"type": "Int32", "value": -1})"));
      EXPECT_EQ(attrs[16]["value"], json::parse(R"({"type": "Byte", "value": 1})"));
      EXPECT_EQ(attrs[19]["value"], json::parse(R"({"type": "Boolean", "value": false})"));
    }
    if (kind == "referenceType") EXPECT_EQ(attrs[8]["value"], json::parse(R"({"type": "Boolean", "value": false})"));
  }
  EXPECT_EQ(classes, 6) << describe(run);
  // The results stand in request order, and the unknown node at the end spoils only its own entry.
  EXPECT_EQ((*run.step("values"))["values"],
            json::parse(R"([{"status": "Good", "value": {"type": "Double", "value": 1.5}},
                            {"status": "Good", "value": {"type": "Boolean", "value": true}},
                            {"status": "Good", "value": {"type": "Int64", "value": 40}},
                            {"status": "BadNodeIdUnknown", "value": null}])"))
      << describe(run);
}

TEST_F(NodeServices, WritesAreAcceptedOrRefusedAsTheNodesAndCallbacksSay) {
  const NodeRun run = client("write");
  expect_ok(run, {"write"});
  const auto* w = run.step("write");
  ASSERT_NE(w, nullptr);
  // One status for each written item; a refusal in the middle does not stop the items after it.
  EXPECT_EQ((*w)["results"],
            json::parse(R"(["Good", "BadNotWritable", "BadTypeMismatch", "Good", "Good"])"));
  EXPECT_EQ((*w)["back"], json::parse(R"([{"type": "Double", "value": -7.25}, {"type": "Boolean", "value": false},
                                          {"type": "Int64", "value": 12345}])"));
  // The server thread must have ended before the record is read directly.
  stop();
  EXPECT_EQ(record().reals[2], -7.25);
  EXPECT_EQ(record().reals[3], 1.5);  // read-only: unchanged
}

TEST_F(NodeServices, SubscriptionsDeliverEveryChangeKeepAliveAndOverflowAsAsked) {
  const NodeRun run = client("subscribe");
  expect_ok(run, {"counter", "keepalive", "terminated"});
  const auto* c = run.step("counter");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ((*c)["interval"], 10);
  const auto& values = (*c)["values"];
  // At one change every 20 ms, forty values take about 800 ms. Steps of exactly one show that no
  // change was lost or sent twice.
  ASSERT_GE(values.size(), 40u) << describe(run);
  for (std::size_t i = 1; i < values.size(); ++i)
    EXPECT_EQ(values[i].get<std::int64_t>(), values[i - 1].get<std::int64_t>() + 1) << "at " << i;

  int overflow_runs = 0;
  for (const auto& step : run.steps) {
    if (step.value("step", "") != "overflow") continue;
    ++overflow_runs;
    const bool discard_oldest = step["discardOldest"];
    SCOPED_TRACE(discard_oldest);
    int full = 0;
    for (const auto& batch : step["batches"]) {
      // Only a batch of three shows the full queue. Others are passed over, and the check on full
      // below makes sure that at least two were seen.
      if (batch.size() != 3) continue;
      ++full;
      const std::int64_t a = batch[0]["value"], b = batch[1]["value"], z = batch[2]["value"];
      EXPECT_EQ(b, a + 1);
      // Say the samples 7, 8, 9, 10 and 11 fall into one batch. Discarding the oldest leaves 9,
      // 10, 11 with the mark on 9; otherwise 7, 8, 11 remain with the mark on 11.
      if (discard_oldest) {
        // The newest three, the oldest of them marked.
        EXPECT_EQ(z, b + 1);
        EXPECT_EQ(batch[0]["overflow"], true);
        EXPECT_EQ(batch[2]["overflow"], false);
      } else {
        // The first two, then the newest in place of the last, marked.
        EXPECT_GT(z, b + 1);
        EXPECT_EQ(batch[0]["overflow"], false);
        EXPECT_EQ(batch[2]["overflow"], true);
      }
      EXPECT_EQ(batch[1]["overflow"], false);
    }
    EXPECT_GE(full, 2) << describe(run);
  }
  EXPECT_EQ(overflow_runs, 2);
  stop();
  EXPECT_EQ(server_->core().subscriptions().subscription_count(), 0u);
  EXPECT_EQ(server_->core().subscriptions().monitored_item_count(), 0u);
}

TEST_F(NodeServices, AShortSessionTimeoutIsKeptAliveByTheClientsServerStatusReads) {
  const NodeRun run = client("keepalive");
  expect_ok(run, {"alive"});
}

TEST_F(NodeServices, AnIdleSessionExpires) {
  const NodeRun run = client("expire");
  // The client finds its session gone and makes a new one.
  expect_ok(run, {"expired"});
}

TEST_F(NodeServices, ASessionSurvivesADroppedChannel) {
  const NodeRun run = client("reconnect");
  expect_ok(run, {"lost", "restored"});
}

TEST_F(NodeServices, AClientThatVanishesHasItsSessionAndSubscriptionsFreed) {
  const NodeRun run = client("vanish");
  expect_ok(run, {"subscribed"});
  // The wait must come before stop(), while the server still runs and can expire the session.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past its 1 s session timeout
  stop();
  EXPECT_EQ(server_->core().session_count(), 0u);
  EXPECT_EQ(server_->core().subscriptions().subscription_count(), 0u);
  EXPECT_EQ(server_->core().subscriptions().monitored_item_count(), 0u);
}

TEST_F(NodeServices, CloseSessionWithDeleteSubscriptionsFreesThem) {
  const NodeRun run = client("close");
  expect_ok(run, {"subscribed", "closed"});
  // There is no wait for a timeout here, unlike after a client that vanishes, so it is the close
  // itself that must have freed everything.
  stop();
  EXPECT_EQ(server_->core().session_count(), 0u);
  EXPECT_EQ(server_->core().subscriptions().subscription_count(), 0u);
}

}  // namespace
}  // namespace qbx_opcua
