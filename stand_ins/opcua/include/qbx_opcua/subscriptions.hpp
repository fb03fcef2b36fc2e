// Subscriptions and their monitored items: sampling through the address space's data sources,
// the queues of notifications, the publishing cycle with its keep-alive and lifetime counters,
// the queue of Publish requests per session and the retransmission queue for Republish.
//
// Everything runs on the server loop's thread: tick() samples the items that are due and runs
// the publishing cycles that are due; next_deadline() says when it must run next. A Publish
// request is answered at once when a subscription of its session has something to send and
// is otherwise kept until one has; such late answers go out through ServerCore::deliver().
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "qbx_opcua/node_structures.hpp"

namespace qbx_opcua {

class ServerCore;
struct Session;
using SteadyMs = std::int64_t;

struct MonitoredItem {
  std::uint32_t id = 0;
  std::uint32_t client_handle = 0;
  ReadValueId item;
  MonitoringMode mode = MonitoringMode::Reporting;
  TimestampsToReturn timestamps = TimestampsToReturn::Source;
  double sampling_interval = 0;  // revised, ms
  std::uint32_t queue_size = 1;
  bool discard_oldest = true;
  DataChangeTrigger trigger = DataChangeTrigger::StatusValue;
  std::uint32_t deadband_type = deadband::None;
  double deadband_value = 0;
  SteadyMs next_sample = 0;
  std::optional<DataValue> last;  // the last value queued (the first sample is always queued)
  std::deque<DataValue> queue;
};

struct Subscription {
  std::uint32_t id = 0;
  std::uint32_t session = 0;  // the session's id number; 0 after its session closed
  double publishing_interval = 0;  // revised, ms
  std::uint32_t lifetime_count = 0;
  std::uint32_t keep_alive_count = 0;
  std::uint32_t max_notifications = 0;
  bool publishing_enabled = true;
  std::uint8_t priority = 0;
  SteadyMs next_cycle = 0;
  std::uint32_t keep_alive_counter = 0;
  std::uint32_t lifetime_counter = 0;  // cycles without a Publish request at hand
  bool keep_alive_due = false;         // a keep-alive waits for a Publish request
  bool late = false;                   // notifications wait for a Publish request
  std::uint32_t next_sequence = 1;
  std::deque<NotificationMessage> retransmission;
  std::map<std::uint32_t, MonitoredItem> items;
};

class Subscriptions {
 public:
  explicit Subscriptions(ServerCore& core) : core_(core) {}

  CreateSubscriptionResponse create(const CreateSubscriptionRequest& request, const Session& session,
                                    SteadyMs now);
  ModifySubscriptionResponse modify(const ModifySubscriptionRequest& request, const Session& session);
  SetPublishingModeResponse set_publishing_mode(const SetPublishingModeRequest& request,
                                                const Session& session);
  DeleteSubscriptionsResponse remove(const DeleteSubscriptionsRequest& request, const Session& session);

  CreateMonitoredItemsResponse create_items(const CreateMonitoredItemsRequest& request,
                                            const Session& session, SteadyMs now);
  ModifyMonitoredItemsResponse modify_items(const ModifyMonitoredItemsRequest& request,
                                            const Session& session, SteadyMs now);
  SetMonitoringModeResponse set_monitoring_mode(const SetMonitoringModeRequest& request,
                                                const Session& session, SteadyMs now);
  DeleteMonitoredItemsResponse delete_items(const DeleteMonitoredItemsRequest& request,
                                            const Session& session);

  // The answer now, or nullopt when the request waits in the session's queue.
  std::optional<PublishResponse> publish(const PublishRequest& request, const Session& session,
                                         std::uint32_t channel_id, std::uint32_t request_id,
                                         SteadyMs now);
  RepublishResponse republish(const RepublishRequest& request, const Session& session);

  // The session is gone: its waiting Publish requests are answered BadSessionClosed, and its
  // subscriptions deleted or left to run out their lifetime.
  void session_closed(std::uint32_t session, bool delete_subscriptions);

  void tick(SteadyMs now);
  SteadyMs next_deadline() const;

  std::size_t subscription_count() const { return subscriptions_.size(); }
  std::size_t monitored_item_count() const { return item_count_; }
  std::size_t queued_publish_requests() const;

 private:
  struct PendingPublish {
    std::uint32_t channel_id = 0;
    std::uint32_t request_id = 0;
    RequestHeader header;
    SteadyMs received = 0;
    std::vector<StatusCode> results;  // of its acknowledgements
  };
  struct StatusChange {
    std::uint32_t session = 0;
    std::uint32_t subscription = 0;
    NotificationMessage message;
  };

  Subscription* find(std::uint32_t id, const Session& session);
  std::size_t session_subscriptions(std::uint32_t session) const;
  // Validates the filter of an item and sets its trigger and deadband.
  StatusCode apply_filter(MonitoredItem& item, const ExtensionObject& filter);
  double revise_sampling(const MonitoredItem& item, const Subscription& s, double requested) const;
  void sample(MonitoredItem& item, const Session* session, SteadyMs now);
  void enqueue(MonitoredItem& item, DataValue value);
  void set_mode(MonitoredItem& item, MonitoringMode mode, SteadyMs now);
  bool has_notifications(const Subscription& s) const;
  void cycle(Subscription& s, SteadyMs now);
  // Answers the oldest waiting Publish request of the subscription's session with data or a
  // keep-alive; false when none waits.
  bool send(Subscription& s, bool keep_alive);
  bool send_status_change(StatusChange& change);
  void answer(PendingPublish& p, PublishResponse& response);
  void answer_fault(PendingPublish& p, StatusCode code);
  void expire_requests(SteadyMs now);

  ServerCore& core_;
  std::map<std::uint32_t, Subscription> subscriptions_;
  std::map<std::uint32_t, std::deque<PendingPublish>> publish_queues_;  // by session
  std::deque<StatusChange> status_changes_;
  std::uint32_t next_subscription_id_ = 1;
  std::uint32_t next_item_id_ = 1;
  std::size_t item_count_ = 0;
};

}  // namespace qbx_opcua
