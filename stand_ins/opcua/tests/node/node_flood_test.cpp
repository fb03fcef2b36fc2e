// Floods at the service level from one node-opcua client (testkit/opcua_client's services.js
// "floods", then "vanish") while a second one keeps reading: a Read of 100,000 nodes, 200
// Publish requests at once, 10,000 monitored items created and deleted, and a client that goes
// away without closing. The second client's reads must all succeed, also during the floods, and
// the server must end with no session, subscription or item left.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "running_server.hpp"

namespace qbx_opcua {
namespace {

using quarbel_testkit::NodeRun;
using testing::describe;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(NodeFloods, ASecondClientsReadsKeepSucceeding) {
  ASSERT_TRUE(quarbel_testkit::node_client_installed())
      << "node-opcua-client is missing: run scripts/install-deps";
  testing::RunningServer server(100);
  ASSERT_TRUE(server.listening());
  const std::string url = server.url();
  constexpr int read_for_ms = 12000;

  NodeRun reader, flooder, vanisher;
  std::int64_t flood_start = 0, flood_end = 0;
  std::thread reading([&] {
    reader = quarbel_testkit::run_node_client(url, "floods.reader", "reads", {std::to_string(read_for_ms)},
                                              120000, "services.js");
  });
  // The reader reads one value after the other: once the server has answered its second read,
  // the first one's time is in the reader's list, so there is a read before the floods.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.record().counter_reads.load() < 2 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  flood_start = wall_ms();
  flooder = quarbel_testkit::run_node_client(url, "floods.flooder", "floods", {}, 120000, "services.js");
  vanisher = quarbel_testkit::run_node_client(url, "floods.vanisher", "vanish", {}, 120000, "services.js");
  flood_end = wall_ms();
  reading.join();

  ASSERT_FALSE(flooder.timed_out) << describe(flooder);
  EXPECT_EQ((*flooder.step("read_100000"))["status"], "BadTooManyOperations") << describe(flooder);
  const auto* publish = flooder.step("publish_flood");
  ASSERT_NE(publish, nullptr) << describe(flooder);
  const auto& statuses = (*publish)["statuses"];
  const int refused = statuses.value("BadTooManyPublishRequests", 0);
  EXPECT_GE(refused, 150) << statuses.dump();
  EXPECT_EQ(refused + statuses.value("Good", 0), 200) << statuses.dump();
  const auto* items = flooder.step("items");
  ASSERT_NE(items, nullptr) << describe(flooder);
  EXPECT_TRUE((*items)["ok"].get<bool>()) << items->dump();
  ASSERT_NE(vanisher.step("subscribed"), nullptr) << describe(vanisher);

  const auto* reads = reader.step("reads");
  ASSERT_NE(reads, nullptr) << describe(reader);
  EXPECT_TRUE((*reads)["ok"].get<bool>()) << reads->dump();
  const auto& times = (*reads)["times"];
  ASSERT_FALSE(times.empty());
  EXPECT_LT(times.front().get<std::int64_t>(), flood_start) << "no read before the floods";
  EXPECT_GT(times.back().get<std::int64_t>(), flood_end) << "no read after the floods";
  int during = 0;
  for (const auto& t : times) during += t.get<std::int64_t>() > flood_start && t.get<std::int64_t>() < flood_end;
  EXPECT_GT(during, 0);

  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the vanished session's 1 s timeout
  server.stop();
  EXPECT_EQ(server.server().core().session_count(), 0u);
  EXPECT_EQ(server.server().core().subscriptions().subscription_count(), 0u);
  EXPECT_EQ(server.server().core().subscriptions().monitored_item_count(), 0u);
}

}  // namespace
}  // namespace qbx_opcua
