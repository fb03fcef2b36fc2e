// Our node services against node-opcua-server as an independent peer: testkit/opcua_client's
// differential.js builds the same test record in the peer and sends one table of Browse,
// BrowseNext, Read, TranslateBrowsePaths and Call requests, good and bad, to both servers with
// one client. Every response must agree field for field; what the peer holds beyond our address
// space (standard nodes we leave out, attributes we do not give) is cut from its answers by the
// script, which lists those exceptions.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "running_server.hpp"

namespace qbx_opcua {
namespace {

using nlohmann::json;
using testing::describe;

constexpr std::size_t record_size = 30;

TEST(NodeDifferential, ResponsesAgreeWithThePeerFieldForField) {
  ASSERT_TRUE(quarbel_testkit::node_client_installed())
      << "node-opcua-client is missing: run scripts/install-deps";
  testing::RunningServer ours(record_size, ids::BaseDataVariableType);
  ASSERT_TRUE(ours.listening());
  const auto run = quarbel_testkit::run_node_client(
      ours.url(), "differential", std::to_string(record_size), {}, 180000, "differential.js");
  ASSERT_TRUE(run.started) << describe(run);
  ASSERT_FALSE(run.timed_out) << describe(run);
  ASSERT_EQ(run.exit_status, 0) << describe(run);

  std::set<std::string> names;
  for (const auto& step : run.steps) {
    if (step.value("step", "") != "case") continue;
    const std::string name = step["name"];
    names.insert(name);
    EXPECT_EQ(step["ours"], step["peer"]) << name << "\n  from ours to the peer's: "
                                          << json::diff(step["ours"], step["peer"]).dump();
  }
  // The table covers the bad requests that matter.
  for (const char* must : {"browse unknown node", "browse unknown reference type", "browse empty list",
                           "browse next page, release and reuse", "browse next used point",
                           "read bad attribute ids", "read unknown node", "read empty list",
                           "translate paths", "translate empty list", "call on unknown object"})
    EXPECT_TRUE(names.contains(must)) << must << "\n" << describe(run);
}

}  // namespace
}  // namespace qbx_opcua
