// A server on a loopback port of the system's choice, publishing the test record of
// test_space.hpp from a thread of its own, with 5 ms floors for publishing and sampling; and
// the helpers the node-opcua client tests share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "../test_space.hpp"
#include "qbx_opcua/server.hpp"
#include "quarbel_testkit/node_client.hpp"

namespace qbx_opcua::testing {

class RunningServer {
 public:
  explicit RunningServer(std::size_t count, std::uint32_t type_definition = 0) {
    ServerConfig config;
    config.listen_address = "127.0.0.1";
    config.port = 0;
    config.limits.min_publishing_interval_ms = 5;
    config.limits.min_sampling_interval_ms = 5;
    server_ = std::make_unique<Server>(config, &logger_);
    add_test_nodes(server_->address_space(), record_, count, type_definition);
    listening_ = server_->listen().has_value();
    if (listening_) thread_ = std::thread([this] { server_->run(running_); });
  }
  ~RunningServer() { stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  bool listening() const { return listening_; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(server_->port()); }
  // Ends the server thread; afterwards the server's state may be looked at.
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  bool running() const { return running_; }
  Server& server() { return *server_; }
  TestRecord& record() { return record_; }

 private:
  Logger logger_{LogLevel::Warning, stdout};
  TestRecord record_;
  std::unique_ptr<Server> server_;
  std::atomic<bool> running_{true};
  bool listening_ = false;
  std::thread thread_;
};

// The steps of a run and its other output, for failure messages.
inline std::string describe(const quarbel_testkit::NodeRun& run) {
  std::string s;
  for (const auto& step : run.steps) s += step.dump() + "\n";
  return s + run.log;
}

// The name of the running test, for a PKI folder of its own.
inline std::string current_test_name() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

}  // namespace qbx_opcua::testing
