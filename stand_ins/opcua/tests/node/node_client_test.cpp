// The server against a real OPC UA client, node-opcua-client (pinned in testkit/opcua_client):
// it connects with endpointMustExist, opens anonymous and user-name sessions, runs 20 clients at
// once and keeps a channel alive across token renewals.

#include <gtest/gtest.h>

#include <crypt.h>

#include <atomic>
#include <string>
#include <thread>

#include "qbx_opcua/server.hpp"
#include "quarbel_testkit/node_client.hpp"

namespace qbx_opcua {
namespace {

using quarbel_testkit::NodeRun;
using quarbel_testkit::run_node_client;

constexpr int client_time_limit_ms = 90000;

// Hashes with yescrypt, chosen by the $y$ prefix. A count of 0 takes the default cost, and the
// null pointer makes the library draw the random salt bytes itself, so two calls give different
// hashes. The pointer from crypt_rn leads into data, so the text is copied into the returned
// string before data goes away.
std::string make_hash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt);
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  return hash ? hash : "";
}

class NodeClient : public ::testing::Test {
 protected:
  // The order matters: the port is known only after listen, and url_ is built from it. The server
  // runs on its own thread because client() keeps the test busy until the script ends.
  void start(ServerConfig config) {
    ASSERT_TRUE(quarbel_testkit::node_client_installed())
        << "node-opcua-client is missing: run scripts/install-deps";
    config.listen_address = "127.0.0.1";
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    config.port = 0;
    server_ = std::make_unique<Server>(config, &logger_);
    ASSERT_TRUE(server_->listen());
    thread_ = std::thread([this] { server_->run(running_); });
    url_ = "opc.tcp://127.0.0.1:" + std::to_string(server_->port());
  }
  // The flag has to be cleared before the join, which otherwise would wait for a loop that was
  // never told to end. The thread is not joinable when start gave up before creating it.
  void TearDown() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  NodeRun client(const std::string& scenario, std::vector<std::string> args = {}) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Each test gets a name of its own. Parameterized tests have slashes in theirs, so a login
    // case gives Passwords_NodeLogin.GetsTheOutcomeTheClientReports_RightPassword.
    std::string pki = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : pki)
      if (c == '/') c = '_';
    return run_node_client(url_, pki, scenario, args, client_time_limit_ms);
  }
  static std::string describe(const NodeRun& run) {
    std::string s;
    for (const auto& step : run.steps) s += step.dump() + "\n";
    return s + run.log;
  }

  // Declared before server_, which is given a pointer to it, so that it is destroyed after the
  // server.
  Logger logger_{LogLevel::Warning, stdout};
  std::unique_ptr<Server> server_;
  // Written by the test thread while the server thread uses it, hence atomic.
  std::atomic<bool> running_{true};
  std::thread thread_;
  std::string url_;
};

TEST_F(NodeClient, ConnectsOpensAnAnonymousSessionAndFindsTheEndpoint) {
  start(ServerConfig{});
  const NodeRun run = client("anonymous");
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timed_out) << describe(run);
  for (const char* step : {"connect", "session", "endpoints", "close"}) {
    const auto* s = run.step(step);
    // A step the script did not report is a null pointer, so the test must stop before reading it.
    ASSERT_NE(s, nullptr) << step << "\n" << describe(run);
    EXPECT_TRUE((*s)["ok"].get<bool>()) << step << "\n" << describe(run);
  }
  EXPECT_EQ((*run.step("endpoints"))["count"], 1);
  EXPECT_EQ((*run.step("endpoints"))["url"], url_);
}

struct LoginCase {
  std::string name;
  std::string scenario;
  std::string user;
  std::string password;
  std::string refusal;  // empty: the session opens
  // gtest prints a failing case by its name, not its bytes.
  friend void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }
};

// NodeClient already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class NodeLogin : public NodeClient, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(NodeLogin, GetsTheOutcomeTheClientReports) {
  ServerConfig config;
  config.allow_anonymous = false;
  config.credentials = {{"operator", make_hash("correct horse")}};
  start(config);
  const auto& l = GetParam();
  const NodeRun run = client(l.scenario, {l.user, l.password});
  ASSERT_FALSE(run.timed_out) << describe(run);
  const auto* s = run.step("session");
  ASSERT_NE(s, nullptr) << describe(run);
  if (l.refusal.empty()) {
    EXPECT_TRUE((*s)["ok"].get<bool>()) << describe(run);
  } else {
    EXPECT_FALSE((*s)["ok"].get<bool>()) << describe(run);
    // Only the refusal text has to occur in the message, whatever else the client writes around
    // it.
    EXPECT_NE((*s).value("message", "").find(l.refusal), std::string::npos) << describe(run);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, NodeLogin,
    ::testing::Values(LoginCase{"RightPassword", "username", "operator", "correct horse", ""},
                      LoginCase{"WrongPassword", "username", "operator", "wrong horse", "BadUserAccessDenied"},
                      LoginCase{"UnknownUser", "username", "intruder", "correct horse", "BadUserAccessDenied"},
                      // Not offered in the endpoint, so the client itself declines.
                      LoginCase{"AnonymousWhileOff", "anonymous", "", "", "ANONYMOUS"}),
    [](const auto& info) { return info.param.name; });

TEST_F(NodeClient, TwentyClientsWithASessionEachAtOnce) {
  start(ServerConfig{});
  const NodeRun run = client("many");
  ASSERT_FALSE(run.timed_out) << describe(run);
  const auto* s = run.step("many");
  ASSERT_NE(s, nullptr) << describe(run);
  EXPECT_TRUE((*s)["ok"].get<bool>()) << describe(run);
  EXPECT_EQ((*s)["sessions"], 20);
}

TEST_F(NodeClient, TwoSecondTokensRenewForSixSecondsWithoutAFailedRequest) {
  start(ServerConfig{});
  const NodeRun run = client("renewal");
  ASSERT_FALSE(run.timed_out) << describe(run);
  const auto* s = run.step("renewal");
  ASSERT_NE(s, nullptr) << describe(run);
  // A lower bound instead of an exact count, because the number of renewals that fit into the run
  // depends on timing.
  EXPECT_GE((*s)["renewals"].get<int>(), 2) << describe(run);
  EXPECT_EQ((*s)["failures"], 0) << describe(run);
}

}  // namespace
}  // namespace qbx_opcua
