// Subscriptions and monitored items through the service dispatcher, on a clock the test sets:
// the revised parameters, sampling, queues and their overflow, filters, monitoring modes, the
// publishing cycle with keep-alives, acknowledgements, Republish, the bounded queue of Publish
// requests, lifetime expiry and the end of a session.

#include <gtest/gtest.h>

#include <cmath>

#include "test_space.hpp"

namespace qbx_opcua {
namespace {

using testing::Harness;
using testing::test_node;

// Both bits have to be present for a value to count as marked: the queue test masks with this
// constant and compares against the whole mask, so a status holding just one of the two reads as
// not overflowed.
constexpr StatusCode overflow_bits = 0x00000480;

// The id is kept beside the full response because nearly every later request needs it, while the
// revision tests look at the other fields of the response.
struct Sub {
  std::uint32_t id = 0;
  CreateSubscriptionResponse created;
};

// Creates a subscription with publishing enabled at time `now`. Just the call itself is checked,
// not the service result inside the response, so a test that expects a refusal builds its own
// request, as the one on the per-session limit does. When the call fails the test is marked failed
// but goes on with id 0.
Sub subscribe(Harness& h, double interval, std::uint32_t keep_alive = 10, std::uint32_t lifetime = 1000,
              SteadyMs now = 0) {
  CreateSubscriptionRequest r;
  r.requested_publishing_interval = interval;
  r.requested_max_keep_alive_count = keep_alive;
  r.requested_lifetime_count = lifetime;
  r.publishing_enabled = true;
  auto c = h.call<CreateSubscriptionResponse>(r, now);
  EXPECT_TRUE(c) << c.error().message;
  return Sub{c ? c->subscription_id : 0, c ? *c : CreateSubscriptionResponse{}};
}

// Builds a request for the Value attribute in Reporting mode; nothing is sent yet. Tests that need
// another attribute or mode change the returned request before passing it to `monitor`. The
// default queue of 1 keeps just the latest sample between two cycles, so tests that count samples
// must ask for a larger one.
MonitoredItemCreateRequest item_on(NodeId node, std::uint32_t handle, double sampling = 5,
                                   std::uint32_t queue = 1, bool discard_oldest = true,
                                   ExtensionObject filter = {}) {
  return MonitoredItemCreateRequest{ReadValueId{std::move(node), attribute::Value, {}, {}},
                                    MonitoringMode::Reporting,
                                    MonitoringParameters{handle, sampling, std::move(filter), queue, discard_oldest}};
}

// Sends a single item and unwraps its result. Per-item refusals come back in `status_code` for the
// caller to check; an answer without exactly one result yields a default result, which says
// nothing about the item.
MonitoredItemCreateResult monitor(Harness& h, std::uint32_t sub, MonitoredItemCreateRequest item, SteadyMs now = 0) {
  auto r = h.call<CreateMonitoredItemsResponse>(
      CreateMonitoredItemsRequest{{}, sub, TimestampsToReturn::Both, {std::move(item)}}, now);
  EXPECT_TRUE(r) << r.error().message;
  if (!r || r->results.size() != 1) return {};
  return r->results[0];
}

// The values of the data changes of a Publish response, by client handle.
std::vector<std::pair<std::uint32_t, DataValue>> changes(const PublishResponse& p) {
  // Message order and the order of items within a message are both kept, which the tests on
  // ordering and queue contents rely on. A notification that does not decode as a data change is
  // skipped, and a keep-alive gives an empty list.
  std::vector<std::pair<std::uint32_t, DataValue>> out;
  for (const auto& e : p.notification_message.notification_data) {
    auto d = decode_body<DataChangeNotification>(e);
    if (!d) continue;
    for (auto& n : d->monitored_items) out.emplace_back(n.client_handle, n.value);
  }
  return out;
}

// Picks the variant alternative by its index, so a scalar of another type throws instead of being
// converted. A missing value or an array gives -1, which can't be mistaken for a sample because
// the counters in these tests start at 0 and go up.
std::int64_t int64_of(const DataValue& v) {
  return v.value && v.value->is_scalar() ? std::get<8>(v.value->elements.front()) : -1;
}

// Queues `n` Publish requests; those answered at once are returned.
std::vector<quarbel::Result<PublishResponse>> publish(Harness& h, int n, SteadyMs now,
                                                      std::vector<SubscriptionAcknowledgement> acks = {}) {
  // An empty optional from `send` means the request was queued; its answer turns up later in
  // `late_publishes()`. Many tests ignore the returned list because they expect each request to
  // wait.
  std::vector<quarbel::Result<PublishResponse>> now_answers;
  for (int i = 0; i < n; ++i) {
    // The acknowledgements travel with the first request alone. Repeating them on the others would
    // acknowledge the same messages again and produce unknown-sequence results that the test did
    // not ask for.
    auto a = h.send<PublishResponse>(PublishRequest{{}, i == 0 ? acks : std::vector<SubscriptionAcknowledgement>{}}, now);
    if (a) now_answers.push_back(std::move(*a));
  }
  return now_answers;
}

// Runs the clock from `from` to `to` in 1 ms steps.
void run(Harness& h, SteadyMs from, SteadyMs to) {
  // Both ends are included, so a following run has to start at `to + 1`, as in 0 to 50 and then 51
  // to 100. Stepping through every millisecond means that samples and cycles happen at their exact
  // times instead of being caught up late in one tick.
  for (SteadyMs t = from; t <= to; ++t) h.core().tick(t);
}

// ---- Revised parameters ----

struct RevisionCase {
  // The first three numbers are what the client asks for and the last three what the server must
  // answer, in the same order: interval, keep-alive count, lifetime count.
  std::string name;
  double interval;
  std::uint32_t keep_alive, lifetime;
  double revised_interval;
  std::uint32_t revised_keep_alive, revised_lifetime;
  // GoogleTest finds this function through argument-dependent lookup and prints the case by its
  // name instead of dumping the bytes of the struct.
  friend void PrintTo(const RevisionCase& c, std::ostream* os) { *os << c.name; }
};

class SubscriptionRevision : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(SubscriptionRevision, KeepsTheLimits) {
  Harness h(Harness::test_config(), 1);
  const auto& c = GetParam();
  const Sub s = subscribe(h, c.interval, c.keep_alive, c.lifetime);
  // Exact comparison of doubles works here because a revised interval is either the requested
  // number unchanged or one of the limits, with no rounding in between.
  EXPECT_EQ(s.created.revised_publishing_interval, c.revised_interval);
  EXPECT_EQ(s.created.revised_max_keep_alive_count, c.revised_keep_alive);
  EXPECT_EQ(s.created.revised_lifetime_count, c.revised_lifetime);
}

// The lifetime must be at least three keep-alive periods: asking for 5 with a keep-alive of 10
// gives 30, and 50000 keep-alives are cut to 10000, which lifts the lifetime to 30000. A
// keep-alive of 0 becomes 10. NaN needs its own case because it compares false with everything, so
// a simple "less than the floor" check would let it through; it must end at the floor of 5 ms.
INSTANTIATE_TEST_SUITE_P(
    Limits, SubscriptionRevision,
    ::testing::Values(RevisionCase{"AsAsked", 10, 10, 100, 10, 10, 100},
                      RevisionCase{"IntervalBelowTheFloor", 1, 10, 100, 5, 10, 100},
                      RevisionCase{"IntervalZero", 0, 10, 100, 5, 10, 100},
                      RevisionCase{"IntervalNaN", std::nan(""), 10, 100, 5, 10, 100},
                      RevisionCase{"IntervalAboveAnHour", 1e9, 10, 100, 3600000, 10, 100},
                      RevisionCase{"LifetimeBelowThreeKeepAlives", 10, 10, 5, 10, 10, 30},
                      RevisionCase{"KeepAliveZero", 10, 0, 0, 10, 10, 30},
                      RevisionCase{"KeepAliveAboveTheLimit", 10, 50000, 0, 10, 10000, 30000}),
    [](const auto& info) { return info.param.name; });

struct SamplingCase {
  std::string name;
  double requested;
  std::uint32_t queue;
  double revised;
  std::uint32_t revised_queue;
  friend void PrintTo(const SamplingCase& c, std::ostream* os) { *os << c.name; }
};

class SamplingRevision : public ::testing::TestWithParam<SamplingCase> {};

TEST_P(SamplingRevision, KeepsTheLimits) {
  Harness h(Harness::test_config(), 1);
  const auto& c = GetParam();
  // A publishing interval of 40 ms differs from the 5 ms sampling floor and from the requested
  // rates, so a result of 40 can only mean that the publishing interval was taken over.
  const Sub s = subscribe(h, 40);
  const auto r = monitor(h, s.id, item_on(test_node(1, 0), 1, c.requested, c.queue));
  EXPECT_EQ(status_name(r.status_code), "Good");
  EXPECT_EQ(r.revised_sampling_interval, c.revised);
  EXPECT_EQ(r.revised_queue_size, c.revised_queue);
}

// Zero and 2 are raised to the 5 ms floor, whereas -1 takes the publishing interval of 40. NaN
// follows -1 here, unlike a NaN publishing interval, which goes to the floor. Queue sizes are held
// between 1 and 1000: 0 becomes 1 and 5000 becomes 1000.
INSTANTIATE_TEST_SUITE_P(
    Limits, SamplingRevision,
    ::testing::Values(SamplingCase{"AsAsked", 20, 4, 20, 4}, SamplingCase{"ZeroIsTheFastest", 0, 1, 5, 1},
                      SamplingCase{"BelowTheFloor", 2, 1, 5, 1},
                      SamplingCase{"MinusOneIsThePublishingInterval", -1, 1, 40, 1},
                      SamplingCase{"NaNIsThePublishingInterval", std::nan(""), 1, 40, 1},
                      SamplingCase{"QueueZeroIsOne", 5, 0, 5, 1},
                      SamplingCase{"QueueAboveTheLimit", 5, 5000, 5, 1000}),
    [](const auto& info) { return info.param.name; });

// ---- Data changes ----

TEST(Publish, ACounterChangingEvery20msArrivesInOrderWithoutAGap) {
  Harness h(Harness::test_config(), 1);
  const Sub s = subscribe(h, 10);
  ASSERT_EQ(status_name(monitor(h, s.id, item_on(NodeId(1, testing::counter_id), 42, 5)).status_code), "Good");
  std::vector<std::int64_t> seen;
  // Three requests wait before the clock starts, and the loop below adds one for each answer, so a
  // cycle with data always finds a request.
  publish(h, 3, 0);
  for (SteadyMs t = 0; t <= 1000; ++t) {
    // The counter is set before the tick, so a sample due at `t` sees the new value. Each value
    // stands for 20 ms, which covers several 5 ms samples and a 10 ms cycle, so a queue of one is
    // enough to lose nothing.
    h.record().counter = t / 20;
    h.core().tick(t);
    for (auto& p : h.late_publishes()) {
      ASSERT_TRUE(p) << p.error().message;
      for (auto& [handle, v] : changes(*p)) {
        EXPECT_EQ(handle, 42u);
        seen.push_back(int64_of(v));
        EXPECT_TRUE(v.server_timestamp.has_value());
      }
      publish(h, 1, t);
    }
  }
  // `t / 20` runs from 0 to 50 as `t` goes from 0 to 1000, which makes 51 values. The last one
  // appears at 1000 and must be sampled and published within that same tick, so sampling has to
  // come before publishing.
  ASSERT_EQ(seen.size(), 51u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<std::int64_t>(i));
}

TEST(Publish, KeepAlivesComeWhileNothingChanges) {
  Harness h(Harness::test_config(), 1);
  const Sub s = subscribe(h, 10, 3);
  monitor(h, s.id, item_on(test_node(1, 0), 1, 5));
  publish(h, 5, 0);
  std::vector<std::pair<SteadyMs, PublishResponse>> answers;
  for (SteadyMs t = 0; t <= 100; ++t) {
    h.core().tick(t);
    for (auto& p : h.late_publishes()) {
      ASSERT_TRUE(p);
      // The tick time is stored with the response because the test checks when an answer came as
      // well as what it held.
      answers.emplace_back(t, *p);
      publish(h, 1, t);
    }
  }
  // The first value at the first cycle, then a keep-alive every three cycles.
  ASSERT_GE(answers.size(), 4u);
  EXPECT_EQ(answers[0].first, 10);
  EXPECT_EQ(changes(answers[0].second).size(), 1u);
  EXPECT_EQ(answers[0].second.notification_message.sequence_number, 1u);
  for (std::size_t i = 1; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    // With a 10 ms interval and a keep-alive count of 3, the answers after the first fall at 40,
    // 70 and 100 ms, each 30 ms after the one before.
    EXPECT_EQ(answers[i].first, 10 + 30 * static_cast<SteadyMs>(i));
    EXPECT_TRUE(answers[i].second.notification_message.notification_data.empty());
    // A keep-alive carries the next sequence number without using it up.
    EXPECT_EQ(answers[i].second.notification_message.sequence_number, 2u);
    EXPECT_EQ(answers[i].second.subscription_id, s.id);
  }
}

// `values` and `overflow` run in parallel, oldest value first: entry i of `overflow` says whether
// entry i of `values` must carry the overflow mark.
struct OverflowCase {
  std::string name;
  std::uint32_t queue;
  bool discard_oldest;
  std::vector<std::int64_t> values;
  std::vector<bool> overflow;
  friend void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }
};

class QueueOverflow : public ::testing::TestWithParam<OverflowCase> {};

// Samples at 0, 5, ..., 100 ms give 0 to 20; the first cycle publishes at 100 ms.
TEST_P(QueueOverflow, KeepsTheValuesItsDiscardPolicySays) {
  Harness h(Harness::test_config(), 1);
  const auto& c = GetParam();
  const Sub s = subscribe(h, 100);
  // This node gives a number one higher at each read, so a value tells which sample it came from
  // and the test can see exactly which ones the queue dropped.
  monitor(h, s.id, item_on(NodeId(1, testing::reads_id), 7, 5, c.queue, c.discard_oldest));
  publish(h, 1, 0);
  run(h, 0, 100);
  auto answers = h.late_publishes();
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0]);
  std::vector<std::int64_t> values;
  std::vector<bool> overflow;
  for (auto& [handle, v] : changes(*answers[0])) {
    values.push_back(int64_of(v));
    // A data value without a status counts as 0, so an absent status means no overflow mark.
    overflow.push_back((v.status.value_or(0) & overflow_bits) == overflow_bits);
  }
  EXPECT_EQ(values, c.values);
  EXPECT_EQ(overflow, c.overflow);
}

// The mark sits next to the gap. With room for 3, discarding the oldest leaves 18, 19, 20 and
// marks 18, since samples before it were lost. Discarding the newest keeps 0 and 1 and replaces
// the last slot each time, so 20 is marked. A queue of one is replaced at every sample by design
// and must carry no mark. A queue of 30 holds all 21 samples.
INSTANTIATE_TEST_SUITE_P(
    Queues, QueueOverflow,
    ::testing::Values(OverflowCase{"DiscardOldest", 3, true, {18, 19, 20}, {true, false, false}},
                      OverflowCase{"DiscardNewest", 3, false, {0, 1, 20}, {false, false, true}},
                      OverflowCase{"SizeOneKeepsTheLatestWithoutOverflow", 1, true, {20}, {false}},
                      OverflowCase{"RoomForAll", 30, true,
                                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
                                   std::vector<bool>(21, false)}),
    [](const auto& info) { return info.param.name; });

// The deadband type is a plain integer, so a test can pass one the server does not know, such as
// 9.
ExtensionObject change_filter(DataChangeTrigger trigger, std::uint32_t deadband_type, double value) {
  return make_extension(DataChangeFilter{trigger, deadband_type, value});
}

struct FilterCase {
  std::string name;
  ExtensionObject filter;
  std::uint32_t attribute_id;
  StatusCode status;
  friend void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }
};

class Filters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filters, AreAcceptedOrRefusedAsTheStandardSays) {
  Harness h(Harness::test_config(), 1);
  const Sub s = subscribe(h, 10);
  auto item = item_on(test_node(1, 0), 1, 5, 1, true, GetParam().filter);
  // The attribute is replaced after the request is built because `item_on` asks for Value in each
  // case.
  item.item_to_monitor.attribute_id = GetParam().attribute_id;
  EXPECT_EQ(status_name(monitor(h, s.id, item).status_code), status_name(GetParam().status));
}

// An extension object put together by hand with a type other than a data change filter. It reaches
// the server as a filter of another kind, which must be refused as unsupported rather than as a
// malformed data change filter.
ExtensionObject event_filter() {
  ExtensionObject e;
  e.type_id = NodeId(0, 727u);
  e.encoding = ExtensionObject::Encoding::Binary;
  e.body = std::string(12, '\0');
  return e;
}

// The codes tell apart what is wrong. A negative deadband or unknown deadband type is an invalid
// deadband; percent is a known type that is not supported; a trigger of 3 makes the whole filter
// invalid. The last two cases belong together: DisplayName is refused with a filter and accepted
// without one, which shows that the filter is the cause.
INSTANTIATE_TEST_SUITE_P(
    DataChange, Filters,
    ::testing::Values(
        FilterCase{"None", {}, attribute::Value, status::Good},
        FilterCase{"Status", change_filter(DataChangeTrigger::Status, deadband::None, 0), attribute::Value, status::Good},
        FilterCase{"StatusValueTimestamp", change_filter(DataChangeTrigger::StatusValueTimestamp, deadband::None, 0),
                   attribute::Value, status::Good},
        FilterCase{"Absolute", change_filter(DataChangeTrigger::StatusValue, deadband::Absolute, 0.5),
                   attribute::Value, status::Good},
        FilterCase{"NegativeDeadband", change_filter(DataChangeTrigger::StatusValue, deadband::Absolute, -1),
                   attribute::Value, status::BadDeadbandFilterInvalid},
        FilterCase{"UnknownDeadbandType", change_filter(DataChangeTrigger::StatusValue, 9, 1),
                   attribute::Value, status::BadDeadbandFilterInvalid},
        FilterCase{"Percent", change_filter(DataChangeTrigger::StatusValue, deadband::Percent, 5),
                   attribute::Value, status::BadMonitoredItemFilterUnsupported},
        FilterCase{"TriggerThree", change_filter(static_cast<DataChangeTrigger>(3), deadband::None, 0),
                   attribute::Value, status::BadMonitoredItemFilterInvalid},
        FilterCase{"EventFilter", event_filter(), attribute::Value, status::BadMonitoredItemFilterUnsupported},
        FilterCase{"OnADisplayName", change_filter(DataChangeTrigger::StatusValue, deadband::None, 0),
                   attribute::DisplayName, status::BadFilterNotAllowed},
        FilterCase{"NoFilterOnADisplayName", {}, attribute::DisplayName, status::Good}),
    [](const auto& info) { return info.param.name; });

// Writes `values` to real_0, one every 10 ms, and returns those a 10 ms subscription reports.
std::vector<double> reported(ExtensionObject filter, const std::vector<double>& values) {
  Harness h(Harness::test_config(), 1);
  const Sub s = subscribe(h, 10);
  // The queue needs room for more than one value. The first value is sampled at 0 and the second
  // at 10, and both wait for the cycle at 10; a queue of 1 would drop the first one.
  monitor(h, s.id, item_on(test_node(1, 0), 1, 5, 10, true, std::move(filter)));
  std::vector<double> out;
  publish(h, 5, 0);
  // One extra round runs after the last value with nothing written, which gives a cycle beyond the
  // last change the chance to report something, including a repeat that should not be there.
  for (std::size_t i = 0; i <= values.size(); ++i) {
    if (i < values.size()) h.record().reals[0] = values[i];
    run(h, static_cast<SteadyMs>(10 * i), static_cast<SteadyMs>(10 * i + 9));
    for (auto& p : h.late_publishes()) {
      // Reads the element strictly as a double, so a value of another type throws and fails the
      // test.
      for (auto& [handle, v] : changes(*p)) out.push_back(std::get<double>(v.value->elements.front()));
      publish(h, 1, static_cast<SteadyMs>(10 * i + 9));
    }
  }
  return out;
}

TEST(Filters, DeadbandAndTriggerDecideWhatIsReported) {
  // Without a filter a value is reported when it differs from the one before, so the second 7 is
  // dropped.
  EXPECT_EQ(reported({}, {0, 3, 7, 7, 1}), (std::vector<double>{0, 3, 7, 1}));
  // The deadband compares with the last reported value, not the last sampled one. From 0, the 3 is
  // within 5 and is dropped; 7 is 7 away from 0 and is reported, though it is just 4 away from the
  // 3. Then 7.5 is within reach of 7, 1 is 6 away and is reported, and the second 1 is no change.
  EXPECT_EQ(reported(change_filter(DataChangeTrigger::StatusValue, deadband::Absolute, 5), {0, 3, 7, 7.5, 1, 1}),
            (std::vector<double>{0, 7, 1}));
  // Status only: the first sample, then nothing, as the status never changes.
  EXPECT_EQ(reported(change_filter(DataChangeTrigger::Status, deadband::None, 0), {0, 3, 7}),
            (std::vector<double>{0}));
  // A NaN is reported once, not at every sample.
  const auto nan = reported({}, {1, std::nan(""), std::nan(""), 2});
  // The three values are 1, NaN and 2. NaN is unequal to itself, so a plain inequality test would
  // see a change at each sample and the list would grow longer.
  ASSERT_EQ(nan.size(), 3u);
  EXPECT_TRUE(std::isnan(nan[1]));
  EXPECT_EQ(nan[2], 2);
}

TEST(MonitoringMode, DisabledStopsSamplingSamplingQueuesReportingPublishes) {
  Harness h(Harness::test_config(), 1);
  // A keep-alive count of 1000 puts repeated keep-alives ten seconds apart, so they can't use up
  // the five waiting requests during the 110 ms of this test.
  const Sub s = subscribe(h, 10, 1000);
  const auto item = monitor(h, s.id, item_on(NodeId(1, testing::reads_id), 1, 5, 100));
  // Each call also names an item that does not exist, to show that a bad id gets its own result
  // and does not stop the valid one from changing.
  auto set_mode = [&](MonitoringMode m, SteadyMs now) {
    auto r = h.call<SetMonitoringModeResponse>(SetMonitoringModeRequest{{}, s.id, m, {item.monitored_item_id, 999}}, now);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->results.size(), 2u);
    EXPECT_EQ(status_name(r->results[0]), "Good");
    EXPECT_EQ(status_name(r->results[1]), "BadMonitoredItemIdInvalid");
  };
  // Only keep-alives answer while nothing is reported.
  auto data_changes = [&] {
    // Fetching the late answers also removes them, so each call counts just what arrived since the
    // previous one.
    std::size_t n = 0;
    for (auto& p : h.late_publishes()) n += changes(*p).size();
    return n;
  };
  set_mode(MonitoringMode::Disabled, 0);
  publish(h, 5, 0);
  run(h, 0, 50);
  // The item was created in Reporting mode and disabled before the first tick, so a count of 0
  // also shows that creating an item does not read the node by itself.
  EXPECT_EQ(h.record().reads, 0);  // not sampled
  EXPECT_EQ(data_changes(), 0u);

  set_mode(MonitoringMode::Sampling, 51);
  run(h, 51, 100);
  EXPECT_EQ(h.record().reads, 10);  // sampled at 51, 56, ..., 96
  EXPECT_EQ(data_changes(), 0u);

  set_mode(MonitoringMode::Reporting, 101);
  // Exactly one cycle falls in this span, at 110 ms, which is why a single answer must carry
  // everything that was queued.
  run(h, 101, 110);
  auto answers = h.late_publishes();
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0]);
  const auto c = changes(*answers[0]);
  ASSERT_EQ(c.size(), 12u);  // the ten queued while sampling, then 101 and 106
  // The values start at 0 and have no gap, so the switch from Sampling to Reporting kept the queue
  // and its order.
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(int64_of(c[i].second), static_cast<std::int64_t>(i));

  // An unknown mode concerns the whole request and is refused in the service result, whereas an
  // unknown item id is reported per item.
  auto bad = h.call<SetMonitoringModeResponse>(
      SetMonitoringModeRequest{{}, s.id, static_cast<MonitoringMode>(3), {item.monitored_item_id}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(status_name(bad->response_header.service_result), "BadMonitoringModeInvalid");
}

TEST(MonitoredItems, RefusalsOfCreateModifyAndDelete) {
  Harness h(Harness::test_config(), 1);
  const Sub s = subscribe(h, 10);
  // These first three refusals belong to one item each and appear in its own status, while the
  // request as a whole goes through.
  auto bad_node = monitor(h, s.id, item_on(NodeId(1, 999999u), 1));
  EXPECT_EQ(status_name(bad_node.status_code), "BadNodeIdUnknown");
  auto attribute = item_on(test_node(1, 0), 1);
  attribute.item_to_monitor.attribute_id = 99;
  EXPECT_EQ(status_name(monitor(h, s.id, attribute).status_code), "BadAttributeIdInvalid");
  auto mode = item_on(test_node(1, 0), 1);
  mode.monitoring_mode = static_cast<MonitoringMode>(7);
  EXPECT_EQ(status_name(monitor(h, s.id, mode).status_code), "BadMonitoringModeInvalid");

  // An unknown subscription, an empty item list and an invalid timestamps choice apply to the
  // whole request, so the service result carries the error.
  auto no_sub = h.call<CreateMonitoredItemsResponse>(
      CreateMonitoredItemsRequest{{}, 12345, TimestampsToReturn::Both, {item_on(test_node(1, 0), 1)}});
  ASSERT_TRUE(no_sub);
  EXPECT_EQ(status_name(no_sub->response_header.service_result), "BadSubscriptionIdInvalid");
  auto empty = h.call<CreateMonitoredItemsResponse>(CreateMonitoredItemsRequest{{}, s.id, TimestampsToReturn::Both, {}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(status_name(empty->response_header.service_result), "BadNothingToDo");
  auto stamps = h.call<CreateMonitoredItemsResponse>(
      CreateMonitoredItemsRequest{{}, s.id, static_cast<TimestampsToReturn>(9), {item_on(test_node(1, 0), 1)}});
  ASSERT_TRUE(stamps);
  EXPECT_EQ(status_name(stamps->response_header.service_result), "BadTimestampsToReturnInvalid");

  const auto good = monitor(h, s.id, item_on(test_node(1, 0), 1, 5, 1));
  ASSERT_EQ(status_name(good.status_code), "Good");
  // The valid and the unknown id go in one request: the first must take the new 50 ms and queue of
  // 8 unrevised, and the second must fail alone.
  auto modified = h.call<ModifyMonitoredItemsResponse>(ModifyMonitoredItemsRequest{
      {}, s.id, TimestampsToReturn::Both,
      {MonitoredItemModifyRequest{good.monitored_item_id, MonitoringParameters{1, 50, {}, 8, true}},
       MonitoredItemModifyRequest{999, MonitoringParameters{1, 50, {}, 8, true}}}});
  ASSERT_TRUE(modified);
  ASSERT_EQ(modified->results.size(), 2u);
  EXPECT_EQ(status_name(modified->results[0].status_code), "Good");
  EXPECT_EQ(modified->results[0].revised_sampling_interval, 50);
  EXPECT_EQ(modified->results[0].revised_queue_size, 8u);
  EXPECT_EQ(status_name(modified->results[1].status_code), "BadMonitoredItemIdInvalid");

  // The same id is listed twice. Items are deleted in order, so the second mention finds nothing
  // left. The count of 0 that follows also shows that the refused creations above left no item
  // behind.
  auto deleted = h.call<DeleteMonitoredItemsResponse>(
      DeleteMonitoredItemsRequest{{}, s.id, {good.monitored_item_id, good.monitored_item_id}});
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->results.size(), 2u);
  EXPECT_EQ(status_name(deleted->results[0]), "Good");
  EXPECT_EQ(status_name(deleted->results[1]), "BadMonitoredItemIdInvalid");
  EXPECT_EQ(h.core().subscriptions().monitored_item_count(), 0u);
}

TEST(MonitoredItems, TenThousandCreatedAndDeletedInALoopLeaveNothingBehind) {
  Harness h(Harness::test_config(), 10);
  const Sub s = subscribe(h, 10);
  for (int round = 0; round < 10; ++round) {
    CreateMonitoredItemsRequest create{{}, s.id, TimestampsToReturn::Both, {}};
    for (int i = 0; i < 1000; ++i)
      create.items_to_create.push_back(item_on(test_node(1 + i % 3, static_cast<std::size_t>(i % 10)),
                                               static_cast<std::uint32_t>(i), 5, 4));
    // Round n creates at 20n ms, samples up to 20n + 10 and deletes at 20n + 11, so the clock
    // never runs backwards between rounds.
    auto created = h.call<CreateMonitoredItemsResponse>(create, round * 20);
    ASSERT_TRUE(created);
    // No Publish request is ever sent here, so the samples are still held when their items are
    // deleted, and the deletion has to cope with filled queues.
    run(h, round * 20, round * 20 + 10);  // sampled and queued
    DeleteMonitoredItemsRequest remove{{}, s.id, {}};
    for (const auto& r : created->results) remove.monitored_item_ids.push_back(r.monitored_item_id);
    ASSERT_TRUE(h.call<DeleteMonitoredItemsResponse>(remove, round * 20 + 11));
    ASSERT_EQ(h.core().subscriptions().monitored_item_count(), 0u) << "round " << round;
  }
}

TEST(MonitoredItems, TheServerWideLimitIsKept) {
  auto config = Harness::test_config();
  config.limits.max_monitored_items = 3;
  Harness h(config, 1);
  const Sub s = subscribe(h, 10);
  CreateMonitoredItemsRequest create{{}, s.id, TimestampsToReturn::Both, {}};
  // All five items go in one request, so the limit has to be checked as each item is added. A
  // single check before the request would see 0 items and admit all five.
  for (std::uint32_t i = 0; i < 5; ++i) create.items_to_create.push_back(item_on(test_node(1, 0), i));
  auto r = h.call<CreateMonitoredItemsResponse>(create);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->results.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(status_name(r->results[i].status_code), i < 3 ? "Good" : "BadTooManyMonitoredItems") << i;
}

// ---- Publish requests, acknowledgements and Republish ----

TEST(Publish, WithoutSubscriptionsIsRefusedAtOnce) {
  Harness h(Harness::test_config(), 1);
  // With no subscription nothing could ever answer the request, so it must come back immediately
  // instead of waiting.
  auto answers = publish(h, 1, 0);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(status_name(answers[0]->response_header.service_result), "BadNoSubscription");
}

TEST(Publish, AFloodOfRequestsStaysBounded) {
  Harness h(Harness::test_config(), 1);
  subscribe(h, 1000);
  // The clock is not ticked and the interval is a full second, so no cycle takes a request away:
  // 20 of the 1000 stay queued and the other 980 are refused at once.
  auto refused = publish(h, 1000, 0);
  EXPECT_EQ(h.core().subscriptions().queued_publish_requests(), 20u);
  ASSERT_EQ(refused.size(), 980u);
  for (const auto& r : refused) {
    ASSERT_TRUE(r);
    EXPECT_EQ(status_name(r->response_header.service_result), "BadTooManyPublishRequests");
  }
}

TEST(Publish, AcknowledgedMessagesLeaveTheRetransmissionQueue) {
  Harness h(Harness::test_config(), 1);
  const Sub s = subscribe(h, 10);
  // Sampling at the publishing rate on a value that changes with each read gives every cycle
  // something new, so the cycles at 10, 20 and 30 ms send three messages numbered 1 to 3.
  monitor(h, s.id, item_on(NodeId(1, testing::reads_id), 1, 10));
  publish(h, 3, 0);
  run(h, 0, 30);
  auto answers = h.late_publishes();
  ASSERT_EQ(answers.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(answers[i]);
    EXPECT_EQ(answers[i]->notification_message.sequence_number, i + 1);
    // The list of available numbers includes the message being sent, so the first answer lists one
    // and the third lists three.
    EXPECT_EQ(answers[i]->available_sequence_numbers.size(), i + 1);
  }
  EXPECT_EQ(answers[2]->available_sequence_numbers, (std::vector<std::uint32_t>{1, 2, 3}));

  // Republish returns the stored message unchanged and does not remove it, which is why
  // acknowledging number 2 afterwards still succeeds.
  auto again = h.call<RepublishResponse>(RepublishRequest{{}, s.id, 2});
  ASSERT_TRUE(again);
  EXPECT_EQ(status_name(again->response_header.service_result), "Good");
  EXPECT_EQ(again->notification_message, answers[1]->notification_message);

  // The four acknowledgements are a valid one, its repeat, a number never sent and an unknown
  // subscription. Their results come back in this order in the response to this same request,
  // which waits for the cycle at 40 ms.
  publish(h, 1, 31, {{s.id, 2}, {s.id, 2}, {s.id, 77}, {999, 1}});
  run(h, 31, 40);
  auto next = h.late_publishes();
  ASSERT_EQ(next.size(), 1u);
  ASSERT_TRUE(next[0]);
  std::vector<std::string> results;
  for (auto r : next[0]->results) results.push_back(status_name(r));
  EXPECT_EQ(results, (std::vector<std::string>{"Good", "BadSequenceNumberUnknown", "BadSequenceNumberUnknown",
                                               "BadSubscriptionIdInvalid"}));
  // Number 2 is gone through its acknowledgement, 1 and 3 stay because nobody acknowledged them,
  // and 4 is the message that carries this list.
  EXPECT_EQ(next[0]->available_sequence_numbers, (std::vector<std::uint32_t>{1, 3, 4}));

  auto gone = h.call<RepublishResponse>(RepublishRequest{{}, s.id, 2});
  ASSERT_TRUE(gone);
  EXPECT_EQ(status_name(gone->response_header.service_result), "BadMessageNotAvailable");
  auto unknown = h.call<RepublishResponse>(RepublishRequest{{}, 999, 1});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(status_name(unknown->response_header.service_result), "BadSubscriptionIdInvalid");
}

TEST(Publish, MoreNotificationsFollowWhenOneMessageCannotHoldThemAll) {
  Harness h(Harness::test_config(), 1);
  // The request is built here because `subscribe` has no parameter for the limit of notifications
  // per message.
  CreateSubscriptionRequest r;
  r.requested_publishing_interval = 100;
  r.requested_max_keep_alive_count = 10;
  r.max_notifications_per_publish = 4;
  r.publishing_enabled = true;
  auto s = h.call<CreateSubscriptionResponse>(r);
  ASSERT_TRUE(s);
  monitor(h, s->subscription_id, item_on(NodeId(1, testing::reads_id), 1, 10, 100));
  // A single request is queued, so after the first message the rest must wait until the client
  // asks again.
  publish(h, 1, 0);
  run(h, 0, 100);  // 11 samples
  auto first = h.late_publishes();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(changes(*first[0]).size(), 4u);
  EXPECT_TRUE(first[0]->more_notifications);
  // The late subscription answers the next requests at once.
  publish(h, 2, 101);
  // No tick takes place after the two new requests, so these answers come from the arrival of the
  // requests and not from a cycle.
  auto rest = h.late_publishes();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(changes(*rest[0]).size(), 4u);
  EXPECT_TRUE(rest[0]->more_notifications);
  // Of the 11 samples, 4 and 4 have gone, which leaves 3. The flag drops with this last message,
  // and its final value is 10, the eleventh sample counted from 0.
  EXPECT_EQ(changes(*rest[1]).size(), 3u);
  EXPECT_FALSE(rest[1]->more_notifications);
  EXPECT_EQ(int64_of(changes(*rest[1]).back().second), 10);
}

TEST(Publish, PublishingDisabledSendsOnlyKeepAlives) {
  Harness h(Harness::test_config(), 1);
  const Sub s = subscribe(h, 10, 2);
  monitor(h, s.id, item_on(NodeId(1, testing::reads_id), 1, 5, 10));
  // Publishing is switched off before the first tick, so no data can slip out beforehand. The
  // unknown id in the same request must fail without affecting the other.
  auto off = h.call<SetPublishingModeResponse>(SetPublishingModeRequest{{}, false, {s.id, 999}});
  ASSERT_TRUE(off);
  ASSERT_EQ(off->results.size(), 2u);
  EXPECT_EQ(status_name(off->results[1]), "BadSubscriptionIdInvalid");
  publish(h, 3, 0);
  run(h, 0, 50);
  auto answers = h.late_publishes();
  // Without this check the loop below would pass even if nothing had been sent at all.
  ASSERT_FALSE(answers.empty());
  for (const auto& a : answers) EXPECT_TRUE(a->notification_message.notification_data.empty());
}

TEST(Publish, AWaitingRequestTimesOutByItsHint) {
  Harness h(Harness::test_config(), 1);
  // The first cycle is a second away, so nothing but the hint can end the wait within 50 ms.
  subscribe(h, 1000, 1000);
  PublishRequest p;
  p.request_header.timeout_hint = 50;
  ASSERT_FALSE(h.send<PublishResponse>(p, 0).has_value());
  run(h, 0, 49);
  EXPECT_TRUE(h.late_publishes().empty());
  h.core().tick(50);
  auto answers = h.late_publishes();
  ASSERT_EQ(answers.size(), 1u);
  // A timed-out request ends as an error in place of a response, unlike the refusals above that
  // come as a response with a bad service result.
  ASSERT_FALSE(answers[0]);
  EXPECT_EQ(status_name(status_of(answers[0].error())), "BadTimeout");
}

// ---- Lifetimes ----

TEST(Lifetime, ASubscriptionWithoutPublishRequestsExpiresWithAStatusChange) {
  Harness h(Harness::test_config(), 1);
  // A lifetime of 6 is exactly three times the keep-alive count of 2, so it is accepted unrevised,
  // and the subscription ends after 6 cycles of 10 ms.
  const Sub s = subscribe(h, 10, 2, 6);
  monitor(h, s.id, item_on(test_node(1, 0), 1));
  run(h, 0, 59);
  EXPECT_EQ(h.core().subscriptions().subscription_count(), 1u);
  h.core().tick(60);  // the sixth cycle without a request
  EXPECT_EQ(h.core().subscriptions().subscription_count(), 0u);
  EXPECT_EQ(h.core().subscriptions().monitored_item_count(), 0u);
  // The status change outlives the subscription: it is kept for the session and handed to its next
  // Publish request at once, still under the old subscription id.
  auto answers = publish(h, 1, 61);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(answers[0]->subscription_id, s.id);
  ASSERT_EQ(answers[0]->notification_message.notification_data.size(), 1u);
  auto change = decode_body<StatusChangeNotification>(answers[0]->notification_message.notification_data[0]);
  ASSERT_TRUE(change);
  EXPECT_EQ(status_name(change->status), "BadTimeout");
  // Then the session has nothing left to publish.
  auto after = publish(h, 1, 62);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(status_name(after[0]->response_header.service_result), "BadNoSubscription");
}

TEST(Lifetime, PublishRequestsKeepASubscriptionAlive) {
  Harness h(Harness::test_config(), 1);
  subscribe(h, 10, 2, 6);
  for (SteadyMs t = 0; t <= 1000; ++t) {
    // One request every 20 ms matches a keep-alive every two cycles. Without requests the
    // subscription would end at 60 ms; surviving 1000 ms shows that its lifetime count starts
    // afresh.
    if (t % 20 == 0) publish(h, 1, t);
    h.core().tick(t);
  }
  EXPECT_EQ(h.core().subscriptions().subscription_count(), 1u);
}

TEST(Sessions, CloseWithDeleteSubscriptionsFreesThemAndAnswersWaitingRequests) {
  for (bool delete_subscriptions : {true, false}) {
    SCOPED_TRACE(delete_subscriptions);
    Harness h(Harness::test_config(), 1);
    const Sub s = subscribe(h, 1000, 10, 30);
    monitor(h, s.id, item_on(test_node(1, 0), 1));
    publish(h, 2, 0);
    CloseSessionRequest close;
    close.delete_subscriptions = delete_subscriptions;
    close.request_header.authentication_token = h.token();
    h.core().close_session(close, Harness::channel_id, 1);
    auto answers = h.late_publishes();
    // Both waiting requests must be answered whichever way the flag is set, because without a
    // session nobody could answer them later.
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& a : answers) {
      ASSERT_FALSE(a);
      EXPECT_EQ(status_name(status_of(a.error())), "BadSessionClosed");
    }
    EXPECT_EQ(h.core().subscriptions().subscription_count(), delete_subscriptions ? 0u : 1u);
    // Kept ones run out their lifetime of 30 cycles.
    run(h, 1, 30 * 1000 + 1000);
    // 30 cycles of 1000 ms take 30 s, and the run goes one cycle further. For the deleted
    // subscription this checks that the count simply stays at 0.
    EXPECT_EQ(h.core().subscriptions().subscription_count(), 0u);
    EXPECT_EQ(h.core().subscriptions().monitored_item_count(), 0u);
  }
}

TEST(Sessions, AnExpiredSessionTakesItsSubscriptionsWithIt) {
  Harness h(Harness::test_config(), 1);
  // The requested lifetime of 100000 cycles of 10 ms is 1000 s, longer than the 600 s jump below,
  // so the session's end and not the lifetime is what removes the subscription.
  const Sub s = subscribe(h, 10, 1000, 100000);
  monitor(h, s.id, item_on(test_node(1, 0), 1));
  EXPECT_EQ(h.core().subscriptions().subscription_count(), 1u);
  h.core().tick(10 * 60 * 1000);  // past the session's timeout
  EXPECT_EQ(h.core().session_count(), 0u);
  EXPECT_EQ(h.core().subscriptions().subscription_count(), 0u);
  EXPECT_EQ(h.core().subscriptions().monitored_item_count(), 0u);
}

TEST(Subscriptions, ModifyAndDeleteAnswerForTheirOwnSessionOnly) {
  Harness h(Harness::test_config(), 1);
  const Sub s = subscribe(h, 10);
  const NodeId other = h.open_session(0);
  ModifySubscriptionRequest m;
  m.subscription_id = s.id;
  m.requested_publishing_interval = 1;
  m.requested_max_keep_alive_count = 4;
  // The second session gets the same error as for an id that does not exist. The owner's call
  // afterwards shows that the subscription is still there.
  auto theirs = h.send<ModifySubscriptionResponse>(m, 0, &other);
  ASSERT_TRUE(theirs && *theirs);
  EXPECT_EQ(status_name((*theirs)->response_header.service_result), "BadSubscriptionIdInvalid");
  auto ours = h.call<ModifySubscriptionResponse>(m);
  ASSERT_TRUE(ours);
  // Modifying applies the same limits as creating: 1 ms is raised to 5, and a keep-alive count of
  // 4 brings the lifetime up to 12.
  EXPECT_EQ(ours->revised_publishing_interval, 5);
  EXPECT_EQ(ours->revised_max_keep_alive_count, 4u);
  EXPECT_EQ(ours->revised_lifetime_count, 12u);

  auto not_theirs = h.send<DeleteSubscriptionsResponse>(DeleteSubscriptionsRequest{{}, {s.id}}, 0, &other);
  ASSERT_TRUE(not_theirs && *not_theirs);
  EXPECT_EQ(status_name((*not_theirs)->results.at(0)), "BadSubscriptionIdInvalid");
  // A repeated id is deleted once, and the second mention gets its own error in the same answer.
  auto deleted = h.call<DeleteSubscriptionsResponse>(DeleteSubscriptionsRequest{{}, {s.id, s.id}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(status_name(deleted->results.at(0)), "Good");
  EXPECT_EQ(status_name(deleted->results.at(1)), "BadSubscriptionIdInvalid");
  auto empty = h.call<DeleteSubscriptionsResponse>(DeleteSubscriptionsRequest{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(status_name(empty->response_header.service_result), "BadNothingToDo");
}

TEST(Subscriptions, ASessionMayHoldOnlyItsLimit) {
  auto config = Harness::test_config();
  config.limits.max_subscriptions_per_session = 2;
  Harness h(config, 1);
  subscribe(h, 10);
  subscribe(h, 10);
  CreateSubscriptionRequest r;
  auto third = h.call<CreateSubscriptionResponse>(r);
  // The call succeeds and the refusal is in the service result, so a check of the call alone would
  // not notice the limit.
  ASSERT_TRUE(third);
  EXPECT_EQ(status_name(third->response_header.service_result), "BadTooManySubscriptions");
}

TEST(Deadlines, TheNextDeadlineIsTheNextSampleOrCycle) {
  Harness h(Harness::test_config(), 1);
  const Sub s = subscribe(h, 100, 10, 1000, 0);
  // With no items the one thing due is the first publishing cycle, a full interval after creation.
  EXPECT_EQ(h.core().subscriptions().next_deadline(), 100);
  monitor(h, s.id, item_on(test_node(1, 0), 1, 30), 0);
  // A new item is due for its first sample right away, so the deadline moves forward to the
  // present time.
  EXPECT_EQ(h.core().subscriptions().next_deadline(), 0);
  h.core().tick(0);
  // After the sample at 0 the next one is due at 30, earlier than the cycle at 100, and the
  // earlier of the two is returned.
  EXPECT_EQ(h.core().subscriptions().next_deadline(), 30);
}

}  // namespace
}  // namespace qbx_opcua
