// A test record published as data-source variables, and a socketless harness that runs
// requests through ServerCore::dispatch with an activated session.
//
// Nodes (namespace 1, organized by Objects): ns=1;i=kind*1000+index for index < count, kinds
// 1 Double "real_<index>", 2 Boolean "flag_<index>", 3 Int64 "count_<index>"; even indexes are
// writable. Two more: ns=1;i=9001 "counter", an Int64 the test sets, and ns=1;i=9002 "reads",
// an Int64 that grows by one at every read of it (so every sample differs).
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qbx_opcua/core.hpp"

namespace qbx_opcua::testing {

struct TestRecord {
  std::vector<double> reals;
  std::vector<char> flags;
  std::vector<std::int64_t> counts;
  std::atomic<std::int64_t> counter{0};
  std::atomic<std::int64_t> counter_reads{0};  // reads of "counter", for tests to wait on
  std::int64_t reads = 0;
  int write_calls = 0;
};

inline constexpr std::uint32_t counter_id = 9001;
inline constexpr std::uint32_t reads_id = 9002;

inline NodeId test_node(int kind, std::size_t index) {
  return NodeId(1, static_cast<std::uint32_t>(kind * 1000 + index));
}

inline StatusCode read_record(void* handle, const NodeId& node, bool, const String&, DataValue& v) {
  auto& r = *static_cast<TestRecord*>(handle);
  if (node.namespace_index != 1 || !node.is_numeric()) return status::BadNodeIdUnknown;
  const std::uint32_t id = node.numeric();
  if (id == counter_id) {
    r.counter_reads.fetch_add(1);
    v.value = Variant::scalar<BuiltinType::Int64>(r.counter.load());
    return status::Good;
  }
  if (id == reads_id) {
    v.value = Variant::scalar<BuiltinType::Int64>(r.reads++);
    return status::Good;
  }
  const std::size_t index = id % 1000;
  switch (id / 1000) {
    case 1: v.value = Variant::scalar<BuiltinType::Double>(r.reals.at(index)); break;
    case 2: v.value = Variant::scalar<BuiltinType::Boolean>(r.flags.at(index) != 0); break;
    case 3: v.value = Variant::scalar<BuiltinType::Int64>(r.counts.at(index)); break;
    default: return status::BadNodeIdUnknown;
  }
  return status::Good;
}

// Takes a scalar of exactly the node's type, else BadTypeMismatch.
inline StatusCode write_record(void* handle, const NodeId& node, const String&, const DataValue& v) {
  auto& r = *static_cast<TestRecord*>(handle);
  ++r.write_calls;
  const std::uint32_t id = node.numeric();
  const std::size_t index = id % 1000;
  const BuiltinType wanted = id / 1000 == 1   ? BuiltinType::Double
                             : id / 1000 == 2 ? BuiltinType::Boolean
                                              : BuiltinType::Int64;
  if (!v.value || !v.value->is_scalar() || v.value->type != wanted) return status::BadTypeMismatch;
  const auto& e = v.value->elements.front();
  switch (id / 1000) {
    case 1: r.reals.at(index) = std::get<double>(e); break;
    case 2: r.flags.at(index) = std::get<bool>(e); break;
    default: r.counts.at(index) = std::get<8>(e); break;
  }
  return status::Good;
}

inline VariableAttributes test_variable(TestRecord& record, NodeId id, const std::string& name,
                                        std::uint32_t data_type, bool writable,
                                        std::uint32_t type_definition = 0) {
  VariableAttributes a;
  a.node_id = id;
  a.browse_name = QualifiedName{1, name};
  a.display_name = LocalizedText{"en_US", name};
  a.description = LocalizedText{"en_US", "the test record's " + name};
  a.parent = NodeId(0, ids::ObjectsFolder);
  a.reference_type = NodeId(0, ids::Organizes);
  if (type_definition != 0) a.type_definition = NodeId(0, type_definition);
  a.data_type = NodeId(0, data_type);
  a.access_level = a.user_access_level = writable ? 3 : 1;
  a.write_mask = a.user_write_mask = writable ? 1 : 0;
  a.source = DataSource{&record, &read_record, writable ? &write_record : nullptr};
  return a;
}

// Fills the record with `count` values of each kind and adds their nodes, of the given type
// definition (0: none).
inline void add_test_nodes(AddressSpace& space, TestRecord& record, std::size_t count,
                           std::uint32_t type_definition = 0) {
  record.reals.resize(count);
  record.flags.resize(count);
  record.counts.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    record.reals[i] = 0.5 * static_cast<double>(i);
    record.flags[i] = i % 3 == 0;
    record.counts[i] = static_cast<std::int64_t>(i) * 10;
    const bool writable = i % 2 == 0;
    const std::string n = std::to_string(i);
    space.add_variable(test_variable(record, test_node(1, i), "real_" + n, ids::Double, writable,
                                           type_definition));
    space.add_variable(test_variable(record, test_node(2, i), "flag_" + n, ids::Boolean, writable,
                                           type_definition));
    space.add_variable(test_variable(record, test_node(3, i), "count_" + n, ids::Int64, writable,
                                           type_definition));
  }
  space.add_variable(test_variable(record, NodeId(1, counter_id), "counter", ids::Int64, false,
                                         type_definition));
  space.add_variable(test_variable(record, NodeId(1, reads_id), "reads", ids::Int64, false,
                                         type_definition));
}

// Captures the late answers of one channel.
struct CapturedChannel : ResponseChannel {
  struct Late {
    std::uint32_t request_id;
    std::vector<std::uint8_t> body;
    bool is_fault;
  };
  std::vector<Late> answers;
  void deliver(std::uint32_t request_id, const RequestHeader&, const std::vector<std::uint8_t>& body,
               bool is_fault) override {
    answers.push_back(Late{request_id, body, is_fault});
  }
};

// The response of an answer's body. A ServiceFault gives its service result as an error, or
// with `fault_as_header` a response with the fault's header and nothing else.
template <class Response>
quarbel::Result<Response> decode_answer(const std::vector<std::uint8_t>& body, bool fault_as_header = false) {
  Reader r(body);
  NodeId type;
  if (auto s = decode(r, type); !s) return std::unexpected(s.error());
  const auto rest = std::span<const std::uint8_t>(body).subspan(r.position());
  if (type == NodeId(0, ServiceFault::binary_encoding_id)) {
    auto f = decode_from_bytes<ServiceFault>(rest);
    if (!f) return std::unexpected(f.error());
    if (fault_as_header) {
      Response only_header{};
      only_header.response_header = f->response_header;
      return only_header;
    }
    return fault(f->response_header.service_result, "ServiceFault");
  }
  if (type != NodeId(0, Response::binary_encoding_id))
    return quarbel::fail("the answer is of type " + std::to_string(type.numeric()));
  return decode_from_bytes<Response>(rest);
}

// A ServerCore with the test nodes and one activated anonymous session on channel 1.
class Harness {
 public:
  explicit Harness(ServerConfig config = test_config(), std::size_t count = 100)
      : core_(std::move(config), logger_) {
    add_test_nodes(core_.address_space(), record_, count);
    core_.attach(channel_id, &channel_);
    token_ = open_session(0);
  }
  ~Harness() { core_.detach(channel_id); }

  static ServerConfig test_config() {
    ServerConfig c;
    c.limits.min_publishing_interval_ms = 5;
    c.limits.min_sampling_interval_ms = 5;
    return c;
  }

  // Creates and activates another anonymous session; its authentication token.
  NodeId open_session(SteadyMs now) {
    auto created = core_.create_session(CreateSessionRequest{}, channel_id, now);
    ActivateSessionRequest activate;
    activate.request_header.authentication_token = created.authentication_token;
    core_.activate_session(activate, channel_id, "test", now);
    return created.authentication_token;
  }

  // Sends a request with the session's token; the answer now (a Publish may wait: nullopt). A
  // ServiceFault comes as a response with only its header (last_was_fault() tells).
  template <class Response, class Request>
  std::optional<quarbel::Result<Response>> send(Request request, SteadyMs now = 0,
                                                const NodeId* token = nullptr) {
    request.request_header.authentication_token = token ? *token : token_;
    request.request_header.request_handle = ++handle_;
    Writer w;
    encode_message(w, request);
    Answer a = core_.dispatch(w.bytes(), channel_id, handle_, "test", now);
    last_was_fault_ = a.is_fault;
    if (a.body.empty()) return std::nullopt;
    return decode_answer<Response>(a.body, true);
  }
  template <class Response, class Request>
  quarbel::Result<Response> call(Request request, SteadyMs now = 0) {
    auto answer = send<Response>(std::move(request), now);
    if (!answer) return quarbel::fail("the answer waits");
    return std::move(*answer);
  }

  // The late answers delivered since the last call, as Publish responses.
  std::vector<quarbel::Result<PublishResponse>> late_publishes() {
    std::vector<quarbel::Result<PublishResponse>> out;
    for (const auto& l : channel_.answers) out.push_back(decode_answer<PublishResponse>(l.body));
    channel_.answers.clear();
    return out;
  }

  // The bodies of the late answers since the last call.
  std::vector<std::vector<std::uint8_t>> late_answers() {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& l : channel_.answers) out.push_back(std::move(l.body));
    channel_.answers.clear();
    return out;
  }

  ServerCore& core() { return core_; }
  TestRecord& record() { return record_; }
  const NodeId& token() const { return token_; }
  bool last_was_fault() const { return last_was_fault_; }

  static constexpr std::uint32_t channel_id = 1;

 private:
  Logger logger_{LogLevel::Fatal, stderr};
  TestRecord record_;
  ServerCore core_;
  CapturedChannel channel_;
  NodeId token_;
  std::uint32_t handle_ = 0;
  bool last_was_fault_ = false;
};

}  // namespace qbx_opcua::testing
