/*
 * Keeps the subscriptions of all sessions, samples their monitored items and answers publish
 * requests with the queued changes. On each tick, due items are read and changed values queued; a
 * due publishing cycle then moves the queued values into a waiting publish request of the owning
 * session, or marks the subscription late or its keep-alive due if no request waits. A later
 * publish call serves such subscriptions at once. Requests wait per session, not per subscription,
 * so any subscription of the session may use one up. Changes to the item maps must keep
 * item_count_ in step, as it enforces the limit across all subscriptions.
 */
#include "qbx_opcua/subscriptions.hpp"

#include <algorithm>
#include <cmath>

#include "qbx_opcua/core.hpp"
#include "qbx_opcua/node_services.hpp"

namespace qbx_opcua {
namespace {

// The info bits of a DataValue's status that say values were lost in a full queue.
constexpr StatusCode overflow_bits = 0x00000480;
// Stands in for a requested count of 0 and is still capped by the configured maximum in revise.
constexpr std::uint32_t default_keep_alive_count = 10;

// The enum can hold a number without an enumerator, so the range is tested on the underlying
// integer.
bool valid_mode(MonitoringMode m) {
  const auto v = static_cast<std::int32_t>(m);
  return v >= 0 && v <= 2;
}

// Gives a number only for a non-empty scalar of arithmetic type. Arrays, missing values and
// booleans yield nullopt, which makes the caller compare encoded bytes instead of applying a
// deadband.
std::optional<double> as_number(const DataValue& v) {
  if (!v.value || !v.value->is_scalar() || v.value->elements.empty()) return std::nullopt;
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using X = std::decay_t<decltype(x)>;
        // bool is an arithmetic type in C++, so it has to be excluded by name.
        if constexpr (std::is_arithmetic_v<X> && !std::is_same_v<X, bool>)
          return static_cast<double>(x);
        else
          return std::nullopt;
      },
      v.value->elements.front());
}

// Whether `now` differs from `before` as the item's trigger and deadband count a change.
bool changed(const MonitoredItem& item, const DataValue& before, const DataValue& now) {
  // A missing status counts as Good, so an absent status and an explicit Good are no change. This
  // test comes first because a status change is reported under every trigger and regardless of the
  // deadband.
  if (before.status.value_or(status::Good) != now.status.value_or(status::Good)) return true;
  if (item.trigger == DataChangeTrigger::Status) return false;
  if (item.trigger == DataChangeTrigger::StatusValueTimestamp &&
      before.source_timestamp != now.source_timestamp)
    return true;
  // The deadband applies only when both values are numeric; otherwise the encoded comparison below
  // decides.
  if (item.deadband_type == deadband::Absolute) {
    const auto a = as_number(before), b = as_number(now);
    // The difference must exceed the deadband: with 0.5, a step from 10.0 to 10.5 is no change.
    // Moving between NaN and a number counts as one, while two NaNs do not, because a comparison
    // with NaN is false.
    if (a && b) return std::isnan(*a) != std::isnan(*b) || std::fabs(*a - *b) > item.deadband_value;
  }
  // Compared as encoded, so that a NaN equals itself.
  auto encoded = [](const DataValue& v) {
    // A missing value becomes an empty byte vector, so two missing values compare equal.
    return v.value ? encode_to_bytes(*v.value) : std::vector<std::uint8_t>{};
  };
  return encoded(before) != encoded(now);
}

}  // namespace

// A subscription owned by another session gives the same null as an unknown id, so callers report
// both as BadSubscriptionIdInvalid and no session can reach another's subscription.
Subscription* Subscriptions::find(std::uint32_t id, const Session& session) {
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end() || it->second.session != session.session_id.numeric()) return nullptr;
  return &it->second;
}

// Counts by scanning all subscriptions, so there is no per-session counter to maintain when one is
// created, erased or detached from its session.
std::size_t Subscriptions::session_subscriptions(std::uint32_t session) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      subscriptions_, [&](const auto& e) { return e.second.session == session; }));
}

std::size_t Subscriptions::queued_publish_requests() const {
  std::size_t n = 0;
  for (const auto& [session, queue] : publish_queues_) n += queue.size();
  return n;
}

namespace {

// The revised publishing interval, keep-alive and lifetime counts.
void revise(const Limits& limits, double interval, std::uint32_t lifetime, std::uint32_t keep_alive,
            std::uint32_t max_notifications, Subscription& s) {
  // Written as a negated comparison so that NaN, which fails every comparison, also ends up at the
  // minimum.
  if (!(interval >= limits.min_publishing_interval_ms)) interval = limits.min_publishing_interval_ms;
  s.publishing_interval = std::min(interval, limits.max_publishing_interval_ms);
  if (keep_alive == 0) keep_alive = default_keep_alive_count;
  s.keep_alive_count = std::min(keep_alive, limits.max_keep_alive_count);
  // The lifetime is at least three keep-alive periods.
  const std::uint64_t floor = 3ull * s.keep_alive_count;
  // The floor wins over both the request and the configured maximum. With a keep-alive count of 20
  // the floor is 60, so a requested lifetime of 10 becomes 60 even if the maximum is 50. The
  // arithmetic is 64-bit because three times a 32-bit count could overflow.
  s.lifetime_count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(lifetime, floor),
                              std::max<std::uint64_t>(limits.max_lifetime_count, floor)));
  // Zero means the client sets no limit of its own, so the server's limit applies.
  s.max_notifications = max_notifications == 0 || max_notifications > limits.max_notifications_per_publish
                            ? limits.max_notifications_per_publish
                            : max_notifications;
}

}  // namespace

CreateSubscriptionResponse Subscriptions::create(const CreateSubscriptionRequest& request,
                                                 const Session& session, SteadyMs now) {
  CreateSubscriptionResponse response;
  const std::uint32_t owner = session.session_id.numeric();
  // The limit is tested before an id is taken, so a refused request changes no state.
  if (session_subscriptions(owner) >= core_.limits().max_subscriptions_per_session) {
    response.response_header =
        ServerCore::response_header(request.request_header, status::BadTooManySubscriptions);
    return response;
  }
  Subscription s;
  s.id = next_subscription_id_++;
  s.session = owner;
  revise(core_.limits(), request.requested_publishing_interval, request.requested_lifetime_count,
         request.requested_max_keep_alive_count, request.max_notifications_per_publish, s);
  s.publishing_enabled = request.publishing_enabled;
  s.priority = request.priority;
  // Rounded up so that a fractional interval never gives a cycle shorter than the revised one:
  // 100.5 ms becomes 101.
  s.next_cycle = now + static_cast<SteadyMs>(std::ceil(s.publishing_interval));
  // The first cycle without notifications sends a keep-alive.
  s.keep_alive_counter = s.keep_alive_count;
  response.response_header = ServerCore::response_header(request.request_header, status::Good);
  response.subscription_id = s.id;
  response.revised_publishing_interval = s.publishing_interval;
  response.revised_lifetime_count = s.lifetime_count;
  response.revised_max_keep_alive_count = s.keep_alive_count;
  core_.logger().log(LogLevel::Info, LogCategory::Session,
                     "Session %u: subscription %u created (%.0f ms)", owner, s.id,
                     s.publishing_interval);
  // The subscription is moved from here, so the response and the log line have to read its fields
  // beforehand.
  subscriptions_.emplace(s.id, std::move(s));
  return response;
}

ModifySubscriptionResponse Subscriptions::modify(const ModifySubscriptionRequest& request,
                                                 const Session& session) {
  ModifySubscriptionResponse response;
  Subscription* s = find(request.subscription_id, session);
  if (!s) {
    response.response_header =
        ServerCore::response_header(request.request_header, status::BadSubscriptionIdInvalid);
    return response;
  }
  // Only the negotiated limits and the priority change. The counters, the queued values and the
  // already scheduled next_cycle stay, so a new interval takes effect after the next cycle. Item
  // sampling intervals derived from the old publishing interval are not recomputed either.
  revise(core_.limits(), request.requested_publishing_interval, request.requested_lifetime_count,
         request.requested_max_keep_alive_count, request.max_notifications_per_publish, *s);
  s->priority = request.priority;
  response.response_header = ServerCore::response_header(request.request_header, status::Good);
  response.revised_publishing_interval = s->publishing_interval;
  response.revised_lifetime_count = s->lifetime_count;
  response.revised_max_keep_alive_count = s->keep_alive_count;
  return response;
}

SetPublishingModeResponse Subscriptions::set_publishing_mode(const SetPublishingModeRequest& request,
                                                             const Session& session) {
  SetPublishingModeResponse response;
  const StatusCode result = count_check(request.subscription_ids.size(), core_.limits().max_monitored_items_per_call);
  response.response_header = ServerCore::response_header(request.request_header, result);
  if (result != status::Good) return response;
  // Each id gets its own result in request order, and an unknown id does not stop the rest.
  // Disabling publishing leaves sampling and queues running; cycle then sends only keep-alives.
  for (std::uint32_t id : request.subscription_ids) {
    Subscription* s = find(id, session);
    if (s) s->publishing_enabled = request.publishing_enabled;
    response.results.push_back(s ? status::Good : status::BadSubscriptionIdInvalid);
  }
  return response;
}

DeleteSubscriptionsResponse Subscriptions::remove(const DeleteSubscriptionsRequest& request,
                                                  const Session& session) {
  DeleteSubscriptionsResponse response;
  const StatusCode result = count_check(request.subscription_ids.size(), core_.limits().max_monitored_items_per_call);
  response.response_header = ServerCore::response_header(request.request_header, result);
  if (result != status::Good) return response;
  for (std::uint32_t id : request.subscription_ids) {
    Subscription* s = find(id, session);
    if (s) {
      // The item count has to be lowered before the erase, while the items still exist. An id
      // listed twice succeeds once and is then reported as invalid, so its items are not
      // subtracted again.
      item_count_ -= s->items.size();
      subscriptions_.erase(id);
    }
    response.results.push_back(s ? status::Good : status::BadSubscriptionIdInvalid);
  }
  // Publish requests of a session without subscriptions have nothing to wait for.
  const std::uint32_t owner = session.session_id.numeric();
  if (session_subscriptions(owner) == 0) {
    auto it = publish_queues_.find(owner);
    if (it != publish_queues_.end()) {
      // The queue is taken out of the map before the answers go out, so the loop runs over a local
      // object that no longer depends on the map entry.
      auto queue = std::move(it->second);
      publish_queues_.erase(it);
      for (auto& p : queue) answer_fault(p, status::BadNoSubscription);
    }
  }
  return response;
}

// Resets the item to the defaults before it checks the filter, so no filter at all means reporting
// on status or value without a deadband. After a failure the item is left with those defaults, so
// callers must not keep an item whose filter was refused.
StatusCode Subscriptions::apply_filter(MonitoredItem& item, const ExtensionObject& filter) {
  item.trigger = DataChangeTrigger::StatusValue;
  item.deadband_type = deadband::None;
  item.deadband_value = 0;
  if (filter.encoding == ExtensionObject::Encoding::None && filter.type_id.is_null())
    return status::Good;
  if (!holds<DataChangeFilter>(filter)) return status::BadMonitoredItemFilterUnsupported;
  if (item.item.attribute_id != attribute::Value) return status::BadFilterNotAllowed;
  auto f = decode_body<DataChangeFilter>(filter, core_.limits().decode);
  if (!f) return status::BadMonitoredItemFilterInvalid;
  const auto trigger = static_cast<std::int32_t>(f->trigger);
  // The decoded trigger is range-checked as an integer before it is stored, since changed compares
  // it only with named enumerators.
  if (trigger < 0 || trigger > 2) return status::BadMonitoredItemFilterInvalid;
  // Percent is a known kind that is not supported, while anything above it is invalid; the two
  // tests give different codes and must stay in this order.
  if (f->deadband_type == deadband::Percent) return status::BadMonitoredItemFilterUnsupported;
  if (f->deadband_type > deadband::Percent) return status::BadDeadbandFilterInvalid;
  // The negated comparison refuses NaN as well as negative deadbands.
  if (f->deadband_type == deadband::Absolute && !(f->deadband_value >= 0))
    return status::BadDeadbandFilterInvalid;
  item.trigger = f->trigger;
  item.deadband_type = f->deadband_type;
  item.deadband_value = f->deadband_type == deadband::Absolute ? f->deadband_value : 0;
  return status::Good;
}

// Needs item.item to be set already, since the node's own minimum is looked up through it. That
// minimum applies only to the Value attribute.
double Subscriptions::revise_sampling(const MonitoredItem& item, const Subscription& s,
                                      double requested) const {
  const Limits& limits = core_.limits();
  double interval = requested;
  if (std::isnan(interval) || interval < 0) interval = s.publishing_interval;  // -1: the cycle
  double floor = limits.min_sampling_interval_ms;
  if (const Node* n = core_.address_space().find(item.item.node_id);
      n && item.item.attribute_id == attribute::Value)
    floor = std::max(floor, n->minimum_sampling_interval);
  // The upper bound is raised to the floor because std::clamp requires low not to exceed high.
  // With a node minimum of 2000 and a configured maximum of 1000, the result is 2000.
  return std::clamp(interval, floor, std::max(floor, limits.max_sampling_interval_ms));
}

// Disabling drops the queued values and the last reported value, so after re-enabling the next
// sample has nothing to compare with and is queued. Switching between Sampling and Reporting keeps
// both, and values gathered while sampling go out once the item reports.
void Subscriptions::set_mode(MonitoredItem& item, MonitoringMode mode, SteadyMs now) {
  if (mode == MonitoringMode::Disabled) {
    item.queue.clear();
    item.last.reset();
  } else if (item.mode == MonitoringMode::Disabled) {
    item.next_sample = now;  // sample at once: the first sample is reported
  }
  item.mode = mode;
}

CreateMonitoredItemsResponse Subscriptions::create_items(const CreateMonitoredItemsRequest& request,
                                                         const Session& session, SteadyMs now) {
  CreateMonitoredItemsResponse response;
  Subscription* s = find(request.subscription_id, session);
  StatusCode result = count_check(request.items_to_create.size(), core_.limits().max_monitored_items_per_call);
  if (result == status::Good && !s) result = status::BadSubscriptionIdInvalid;
  if (result == status::Good && !valid_timestamps(request.timestamps_to_return))
    result = status::BadTimestampsToReturnInvalid;
  response.response_header = ServerCore::response_header(request.request_header, result);
  if (result != status::Good) return response;
  // Items are checked one by one, and a failure fills only that item's result. A refused item
  // takes no id and does not count towards the limit.
  for (const auto& c : request.items_to_create) {
    MonitoredItemCreateResult r;
    MonitoredItem item;
    item.item = c.item_to_monitor;
    item.timestamps = request.timestamps_to_return;
    const Node* n = core_.address_space().find(c.item_to_monitor.node_id);
    if (!n)
      r.status_code = status::BadNodeIdUnknown;
    else if (!has_attribute(*n, c.item_to_monitor.attribute_id))
      r.status_code = status::BadAttributeIdInvalid;
    else if (!valid_mode(c.monitoring_mode))
      r.status_code = status::BadMonitoringModeInvalid;
    else if (item_count_ >= core_.limits().max_monitored_items)
      r.status_code = status::BadTooManyMonitoredItems;
    else
      r.status_code = apply_filter(item, c.requested_parameters.filter);
    if (r.status_code == status::Good) {
      const auto& p = c.requested_parameters;
      item.id = next_item_id_++;
      item.client_handle = p.client_handle;
      item.sampling_interval = revise_sampling(item, *s, p.sampling_interval);
      // A requested size of 0 becomes 1, so enqueue always has room for one value. The configured
      // maximum must be at least 1 for the clamp to be valid.
      item.queue_size = std::clamp<std::uint32_t>(p.queue_size, 1, core_.limits().max_queue_size);
      item.discard_oldest = p.discard_oldest;
      // Starting from Disabled makes set_mode see a transition, which schedules the first sample
      // for now. An item created as Disabled stays unscheduled.
      item.mode = MonitoringMode::Disabled;
      set_mode(item, c.monitoring_mode, now);
      r.monitored_item_id = item.id;
      r.revised_sampling_interval = item.sampling_interval;
      r.revised_queue_size = item.queue_size;
      s->items.emplace(item.id, std::move(item));
      ++item_count_;
    }
    response.results.push_back(std::move(r));
  }
  return response;
}

ModifyMonitoredItemsResponse Subscriptions::modify_items(const ModifyMonitoredItemsRequest& request,
                                                         const Session& session, SteadyMs) {
  ModifyMonitoredItemsResponse response;
  Subscription* s = find(request.subscription_id, session);
  StatusCode result = count_check(request.items_to_modify.size(), core_.limits().max_monitored_items_per_call);
  if (result == status::Good && !s) result = status::BadSubscriptionIdInvalid;
  if (result == status::Good && !valid_timestamps(request.timestamps_to_return))
    result = status::BadTimestampsToReturnInvalid;
  response.response_header = ServerCore::response_header(request.request_header, result);
  if (result != status::Good) return response;
  for (const auto& m : request.items_to_modify) {
    MonitoredItemModifyResult r;
    auto it = s->items.find(m.monitored_item_id);
    if (it == s->items.end()) {
      r.status_code = status::BadMonitoredItemIdInvalid;
      response.results.push_back(std::move(r));
      continue;
    }
    // Changes are made on a copy because apply_filter overwrites the filter fields even when it
    // fails. The stored item is replaced only on success, and the copy carries over its id, mode,
    // last value and queue.
    MonitoredItem changed_item = it->second;
    r.status_code = apply_filter(changed_item, m.requested_parameters.filter);
    if (r.status_code == status::Good) {
      const auto& p = m.requested_parameters;
      changed_item.client_handle = p.client_handle;
      changed_item.timestamps = request.timestamps_to_return;
      changed_item.sampling_interval = revise_sampling(changed_item, *s, p.sampling_interval);
      changed_item.queue_size = std::clamp<std::uint32_t>(p.queue_size, 1, core_.limits().max_queue_size);
      changed_item.discard_oldest = p.discard_oldest;
      // A smaller queue is trimmed by the new discard rule. Cutting the values 1 to 5 down to
      // three keeps 3, 4, 5 when the oldest are discarded, and 1, 2, 3 otherwise.
      while (changed_item.queue.size() > changed_item.queue_size) {
        if (changed_item.discard_oldest)
          changed_item.queue.pop_front();
        else
          changed_item.queue.pop_back();
      }
      it->second = std::move(changed_item);
      r.revised_sampling_interval = it->second.sampling_interval;
      r.revised_queue_size = it->second.queue_size;
    }
    response.results.push_back(std::move(r));
  }
  return response;
}

SetMonitoringModeResponse Subscriptions::set_monitoring_mode(const SetMonitoringModeRequest& request,
                                                             const Session& session, SteadyMs now) {
  SetMonitoringModeResponse response;
  Subscription* s = find(request.subscription_id, session);
  StatusCode result = count_check(request.monitored_item_ids.size(), core_.limits().max_monitored_items_per_call);
  if (result == status::Good && !s) result = status::BadSubscriptionIdInvalid;
  if (result == status::Good && !valid_mode(request.monitoring_mode))
    result = status::BadMonitoringModeInvalid;
  response.response_header = ServerCore::response_header(request.request_header, result);
  if (result != status::Good) return response;
  for (std::uint32_t id : request.monitored_item_ids) {
    auto it = s->items.find(id);
    // The mode was checked once for the whole request, so the only failure left for a single item
    // is an unknown id.
    if (it != s->items.end()) set_mode(it->second, request.monitoring_mode, now);
    response.results.push_back(it != s->items.end() ? status::Good : status::BadMonitoredItemIdInvalid);
  }
  return response;
}

DeleteMonitoredItemsResponse Subscriptions::delete_items(const DeleteMonitoredItemsRequest& request,
                                                         const Session& session) {
  DeleteMonitoredItemsResponse response;
  Subscription* s = find(request.subscription_id, session);
  StatusCode result = count_check(request.monitored_item_ids.size(), core_.limits().max_monitored_items_per_call);
  if (result == status::Good && !s) result = status::BadSubscriptionIdInvalid;
  response.response_header = ServerCore::response_header(request.request_header, result);
  if (result != status::Good) return response;
  for (std::uint32_t id : request.monitored_item_ids) {
    // The count falls only when something was really erased, so a repeated id cannot lower it
    // twice.
    const bool erased = s->items.erase(id) > 0;
    if (erased) --item_count_;
    response.results.push_back(erased ? status::Good : status::BadMonitoredItemIdInvalid);
  }
  return response;
}

void Subscriptions::enqueue(MonitoredItem& item, DataValue value) {
  // With a single slot the newest value simply replaces the old one, and the overflow bits are not
  // set.
  if (item.queue_size == 1) {
    item.queue.clear();
    item.queue.push_back(std::move(value));
    return;
  }
  if (item.queue.size() < item.queue_size) {
    item.queue.push_back(std::move(value));
    return;
  }
  // Full: drop the oldest and mark the one now oldest, or replace the newest and mark it.
  if (item.discard_oldest) {
    // With size 3 and the queue 1, 2, 3, adding 4 gives 2, 3, 4 with the mark on 2, next to the
    // gap. When the newest is discarded instead, the result is 1, 2, 4 with the mark on 4.
    item.queue.pop_front();
    item.queue.push_back(std::move(value));
    auto& first = item.queue.front();
    first.status = first.status.value_or(status::Good) | overflow_bits;
  } else {
    value.status = value.status.value_or(status::Good) | overflow_bits;
    item.queue.back() = std::move(value);
  }
}

// Reads the attribute under the session's identity, or under a default-constructed one if the
// subscription has no session, and queues the value only if it counts as a change.
void Subscriptions::sample(MonitoredItem& item, const Session* session, SteadyMs now) {
  const Identity anonymous;
  DataValue v = read_attribute(core_.address_space(), core_.access_control(),
                               session ? session->identity : anonymous, item.item, item.timestamps);
  const SteadyMs step = std::max<SteadyMs>(1, static_cast<SteadyMs>(item.sampling_interval));
  // Advancing from the planned time rather than from now keeps late ticks from shifting the
  // schedule. With a step of 250, a plan of 1000 and now at 1600, 1250 has already passed, so the
  // next sample is set to 1850.
  item.next_sample += step;
  if (item.next_sample <= now) item.next_sample = now + step;  // fell behind: no burst
  if (item.last && !changed(item, *item.last, v)) return;
  // The last value moves only when a value is queued, so slow drift adds up against the deadband:
  // with 1.0, the series 10.0, 10.6, 11.2 queues 11.2. It is copied before enqueue, so overflow
  // bits never reach the comparison.
  item.last = v;
  enqueue(item, std::move(v));
}

// Values held by an item in Sampling mode do not count, as send skips those items too.
bool Subscriptions::has_notifications(const Subscription& s) const {
  return std::ranges::any_of(s.items, [](const auto& e) {
    return e.second.mode == MonitoringMode::Reporting && !e.second.queue.empty();
  });
}

// Moves the acknowledgement results gathered by publish into the response, so each pending request
// can be answered this way only once.
void Subscriptions::answer(PendingPublish& p, PublishResponse& response) {
  response.response_header = ServerCore::response_header(p.header, status::Good);
  response.results = std::move(p.results);
  Writer w;
  encode_message(w, response);
  core_.deliver(p.channel_id, p.request_id, p.header, w.bytes(), false);
}

void Subscriptions::answer_fault(PendingPublish& p, StatusCode code) {
  Writer w;
  encode_message(w, ServiceFault{ServerCore::response_header(p.header, code)});
  core_.deliver(p.channel_id, p.request_id, p.header, w.bytes(), true);
}

// Uses up the session's oldest waiting request. Without one it returns false before touching the
// subscription, so the caller can mark it late or its keep-alive due and try again later.
bool Subscriptions::send(Subscription& s, bool keep_alive) {
  auto qit = publish_queues_.find(s.session);
  if (qit == publish_queues_.end() || qit->second.empty()) return false;
  PendingPublish p = std::move(qit->second.front());
  qit->second.pop_front();

  PublishResponse response;
  response.subscription_id = s.id;
  NotificationMessage& message = response.notification_message;
  message.publish_time = utc_now();
  if (keep_alive) {
    message.sequence_number = s.next_sequence;  // not used up by a keep-alive
  } else {
    DataChangeNotification data;
    // The limit covers the whole message, not each item. With a limit of 1000 and 1500 queued
    // values, 500 stay behind, more_notifications is set, and late lets the next publish request
    // fetch them without waiting for a cycle.
    std::size_t left = s.max_notifications;
    for (auto& [id, item] : s.items) {
      if (item.mode != MonitoringMode::Reporting) continue;
      while (!item.queue.empty() && left > 0) {
        data.monitored_items.push_back(MonitoredItemNotification{item.client_handle, std::move(item.queue.front())});
        item.queue.pop_front();
        --left;
      }
    }
    message.sequence_number = s.next_sequence;
    // The sequence number wraps from the 32-bit maximum to 1, so 0 is never used.
    s.next_sequence = s.next_sequence == 0xFFFFFFFF ? 1 : s.next_sequence + 1;
    message.notification_data.push_back(make_extension(data));
    response.more_notifications = has_notifications(s);
    // Stored before the list of available numbers is built, so that list can include the message
    // being sent. Beyond the limit the oldest messages are dropped, acknowledged or not.
    s.retransmission.push_back(message);
    while (s.retransmission.size() > core_.limits().max_retransmission_queue) s.retransmission.pop_front();
  }
  for (const auto& m : s.retransmission) response.available_sequence_numbers.push_back(m.sequence_number);
  s.keep_alive_counter = 0;
  s.keep_alive_due = false;
  s.late = response.more_notifications;  // the rest goes with the next request at once
  s.lifetime_counter = 0;
  answer(p, response);
  return true;
}

// The message is copied into the response, so when no request is waiting the change is still whole
// and tick can store it for later.
bool Subscriptions::send_status_change(StatusChange& change) {
  auto qit = publish_queues_.find(change.session);
  if (qit == publish_queues_.end() || qit->second.empty()) return false;
  PendingPublish p = std::move(qit->second.front());
  qit->second.pop_front();
  PublishResponse response;
  response.subscription_id = change.subscription;
  response.notification_message = change.message;
  answer(p, response);
  return true;
}

void Subscriptions::cycle(Subscription& s, SteadyMs now) {
  auto qit = publish_queues_.find(s.session);
  // Taken before any send, because send removes a request and would make the queue look empty
  // afterwards.
  const bool request_waiting = qit != publish_queues_.end() && !qit->second.empty();
  if (s.publishing_enabled && has_notifications(s)) {
    if (!send(s, false)) {
      s.late = true;
      ++s.lifetime_counter;
    }
  } else if (s.keep_alive_due || ++s.keep_alive_counter >= s.keep_alive_count) {
    s.keep_alive_due = !send(s, true);
    if (s.keep_alive_due) ++s.lifetime_counter;
  } else if (!request_waiting) {
    // The lifetime counts cycles that found no publish request. With a count of 30 and an interval
    // of 1000 ms, a subscription expires after about 30 seconds without requests.
    ++s.lifetime_counter;
  }
  const SteadyMs step = std::max<SteadyMs>(1, static_cast<SteadyMs>(std::ceil(s.publishing_interval)));
  s.next_cycle += step;
  if (s.next_cycle <= now) s.next_cycle = now + step;
}

// Returns a response when the request can be settled at once. An empty result means the request
// was queued; it may already have been answered through deliver by the time this returns.
std::optional<PublishResponse> Subscriptions::publish(const PublishRequest& request,
                                                      const Session& session,
                                                      std::uint32_t channel_id,
                                                      std::uint32_t request_id, SteadyMs now) {
  const std::uint32_t owner = session.session_id.numeric();
  PendingPublish p{channel_id, request_id, request.request_header, now, {}};
  // Acknowledgements are handled first, so they take effect even if the request is then refused.
  // Their results travel with the pending request until it is answered.
  for (const auto& ack : request.subscription_acknowledgements) {
    Subscription* s = find(ack.subscription_id, session);
    if (!s) {
      p.results.push_back(status::BadSubscriptionIdInvalid);
      continue;
    }
    const auto before = s->retransmission.size();
    std::erase_if(s->retransmission, [&](const auto& m) { return m.sequence_number == ack.sequence_number; });
    p.results.push_back(s->retransmission.size() < before ? status::Good : status::BadSequenceNumberUnknown);
  }
  // Moves the results out of p, so it may run only once and only before p is put into the queue.
  auto refuse = [&](StatusCode code) {
    PublishResponse response;
    response.response_header = ServerCore::response_header(request.request_header, code);
    response.results = std::move(p.results);
    return response;
  };
  // A status change of an expired subscription goes first.
  auto change = std::ranges::find_if(status_changes_, [&](const auto& c) { return c.session == owner; });
  if (change != status_changes_.end()) {
    PublishResponse response = refuse(status::Good);
    response.subscription_id = change->subscription;
    response.notification_message = change->message;
    status_changes_.erase(change);
    return response;
  }
  if (session_subscriptions(owner) == 0) return refuse(status::BadNoSubscription);
  // Creates the queue on a session's first request. It is reached only when the session has a
  // subscription, so sessions without any get no entry.
  auto& queue = publish_queues_[owner];
  if (queue.size() >= core_.limits().max_publish_requests_per_session)
    return refuse(status::BadTooManyPublishRequests);
  queue.push_back(std::move(p));
  // Older requests may still be waiting, so the loop can serve several subscriptions and stops
  // when none are left.
  for (auto& [id, s] : subscriptions_) {
    if (s.session != owner) continue;
    s.lifetime_counter = 0;
    // A late subscription answers at once.
    if (s.late && s.publishing_enabled && has_notifications(s)) {
      send(s, false);
    } else if (s.keep_alive_due) {
      s.keep_alive_due = !send(s, true);
    }
    if (queue.empty()) break;
  }
  return std::nullopt;
}

// Looks only in the retransmission store and uses no publish request. The message is copied and
// stays available until it is acknowledged or pushed out by newer ones.
RepublishResponse Subscriptions::republish(const RepublishRequest& request, const Session& session) {
  RepublishResponse response;
  Subscription* s = find(request.subscription_id, session);
  StatusCode result = s ? status::BadMessageNotAvailable : status::BadSubscriptionIdInvalid;
  if (s) {
    for (const auto& m : s->retransmission)
      if (m.sequence_number == request.retransmit_sequence_number) {
        response.notification_message = m;
        result = status::Good;
      }
  }
  response.response_header = ServerCore::response_header(request.request_header, result);
  return response;
}

void Subscriptions::session_closed(std::uint32_t session, bool delete_subscriptions) {
  if (auto it = publish_queues_.find(session); it != publish_queues_.end()) {
    auto queue = std::move(it->second);
    publish_queues_.erase(it);
    for (auto& p : queue) answer_fault(p, status::BadSessionClosed);
  }
  std::erase_if(status_changes_, [&](const auto& c) { return c.session == session; });
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    if (it->second.session != session) {
      ++it;
      continue;
    }
    if (delete_subscriptions) {
      item_count_ -= it->second.items.size();
      it = subscriptions_.erase(it);
    } else {
      // With owner 0 the subscription no longer counts towards the closed session, and its items
      // go on being sampled without a session identity. They stay in item_count_ until tick
      // removes the subscription.
      it->second.session = 0;  // runs out its lifetime
      ++it;
    }
  }
}

void Subscriptions::expire_requests(SteadyMs now) {
  for (auto& [session, queue] : publish_queues_) {
    for (auto it = queue.begin(); it != queue.end();) {
      const auto hint = it->header.timeout_hint;
      // A hint of 0 means the request waits without a time limit. Otherwise it ends at the moment
      // of receipt plus the hint, the same moment next_deadline reports.
      if (hint != 0 && now - it->received >= static_cast<SteadyMs>(hint)) {
        PendingPublish p = std::move(*it);
        it = queue.erase(it);
        answer_fault(p, status::BadTimeout);
      } else {
        ++it;
      }
    }
  }
}

// The order matters: timed-out requests go first so no notification is spent on them, and items
// are sampled before the cycle so that fresh values leave in the same tick.
void Subscriptions::tick(SteadyMs now) {
  expire_requests(now);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    Subscription& s = it->second;
    const Session* session = s.session ? core_.session_by_number(s.session) : nullptr;
    for (auto& [id, item] : s.items)
      if (item.mode != MonitoringMode::Disabled && now >= item.next_sample) sample(item, session, now);
    if (now >= s.next_cycle) cycle(s, now);
    if (s.lifetime_counter < s.lifetime_count) {
      ++it;
      continue;
    }
    core_.logger().log(LogLevel::Info, LogCategory::Session, "Subscription %u expired", s.id);
    // A subscription without a session has no one to notify. Otherwise the timeout message goes
    // into a waiting request, or is kept until the session's next publish call.
    if (s.session != 0) {
      StatusChange change{s.session, s.id, {}};
      change.message.sequence_number = s.next_sequence;
      change.message.publish_time = utc_now();
      change.message.notification_data.push_back(
          make_extension(StatusChangeNotification{status::BadTimeout, {}}));
      if (!send_status_change(change)) status_changes_.push_back(std::move(change));
    }
    item_count_ -= s.items.size();
    // Copied because s refers to the map entry that the next line destroys.
    const std::uint32_t owner = s.session;
    it = subscriptions_.erase(it);
    // Runs after the status change was offered, so a waiting request can carry that message before
    // the remaining ones are refused.
    if (owner != 0 && session_subscriptions(owner) == 0) {
      if (auto q = publish_queues_.find(owner); q != publish_queues_.end()) {
        auto queue = std::move(q->second);
        publish_queues_.erase(q);
        for (auto& p : queue) answer_fault(p, status::BadNoSubscription);
      }
    }
  }
}

// Gives the earliest time at which tick has work, or -1 when nothing is scheduled. With a cycle at
// 5000, a sample at 4200 and a request received at 1000 with a hint of 3000, the result is 4000.
SteadyMs Subscriptions::next_deadline() const {
  SteadyMs next = -1;
  auto consider = [&](SteadyMs t) {
    if (next < 0 || t < next) next = t;
  };
  for (const auto& [id, s] : subscriptions_) {
    consider(s.next_cycle);
    for (const auto& [item_id, item] : s.items)
      if (item.mode != MonitoringMode::Disabled) consider(item.next_sample);
  }
  for (const auto& [session, queue] : publish_queues_)
    for (const auto& p : queue)
      if (p.header.timeout_hint != 0) consider(p.received + p.header.timeout_hint);
  return next;
}

}  // namespace qbx_opcua
