// The state a server shares between its connections: channel and token ids, the sessions, the
// discovery answers and the session services. It owns no socket and no clock: callers pass the
// time (steady milliseconds) with every call that needs it, so it can run inside tests and fuzz
// targets as well as under the server loop. Used from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qbx_opcua/access_control.hpp"
#include "qbx_opcua/address_space.hpp"
#include "qbx_opcua/config.hpp"
#include "qbx_opcua/log.hpp"
#include "qbx_opcua/node_services.hpp"
#include "qbx_opcua/node_structures.hpp"
#include "qbx_opcua/security.hpp"
#include "qbx_opcua/subscriptions.hpp"
#include "qbx_opcua/transport.hpp"

namespace qbx_opcua {

using SteadyMs = std::int64_t;

// The current time as an OPC UA DateTime.
DateTime utc_now();
// `size` random bytes from the system's generator.
std::string random_bytes(std::size_t size);

// Where a Browse stopped: the next page starts at `offset` of the references that match.
struct BrowseContinuation {
  std::string key;
  BrowseDescription description;
  std::uint32_t max_references = 0;
  std::size_t offset = 0;
};

// Where the answers to requests that wait (Publish) go: the connection of a secure channel.
class ResponseChannel {
 public:
  virtual ~ResponseChannel() = default;
  // `body` is a whole message body: the encoding's NodeId, then the response or ServiceFault.
  virtual void deliver(std::uint32_t request_id, const RequestHeader& request,
                       const std::vector<std::uint8_t>& body, bool is_fault) = 0;
};

// The answer to one request body.
struct Answer {
  std::vector<std::uint8_t> body;  // empty: the answer waits (a queued Publish)
  RequestHeader request_header;
  bool is_fault = false;
};

struct Session {
  NodeId session_id;
  NodeId authentication_token;
  std::string name;
  double timeout_ms = 0;           // revised session timeout
  SteadyMs last_used = 0;          // the timeout runs from here
  std::uint32_t channel_id = 0;    // the channel it was created or last activated on
  bool activated = false;
  ByteString server_nonce;         // the last nonce given to the client
  Identity identity;
  std::vector<BrowseContinuation> continuation_points;
};

class ServerCore {
 public:
  ServerCore(ServerConfig config, Logger& logger);

  // Loads the certificate and key the configuration names, or makes a self-signed one; until
  // it has run, endpoints carry no certificate and user-name tokens are refused.
  quarbel::Status prepare();
  // The server certificate in DER (empty before prepare()).
  std::string certificate() const { return key_ ? key_->certificate_der() : std::string(); }

  const ServerConfig& config() const { return config_; }
  const Limits& limits() const { return config_.limits; }
  Logger& logger() { return logger_; }
  AccessControl& access_control() { return *access_control_; }

  std::uint32_t new_channel_id() { return next_channel_id_++; }
  std::uint32_t new_token_id() { return next_token_id_++; }

  // Discovery: our one endpoint and our application, both under the URL the client asked for.
  std::vector<EndpointDescription> endpoints(const String& url) const;
  ApplicationDescription application(const String& url) const;
  GetEndpointsResponse get_endpoints(const GetEndpointsRequest& request) const;
  FindServersResponse find_servers(const FindServersRequest& request) const;

  // Session services, called with the channel the request came on and the peer's address.
  // A refused request gets a response whose header carries the refusal.
  CreateSessionResponse create_session(const CreateSessionRequest& request,
                                       std::uint32_t channel_id, SteadyMs now);
  ActivateSessionResponse activate_session(const ActivateSessionRequest& request,
                                           std::uint32_t channel_id, const std::string& peer,
                                           SteadyMs now);
  CloseSessionResponse close_session(const CloseSessionRequest& request, std::uint32_t channel_id,
                                     SteadyMs now);

  // The activated session a request's authentication token names, refreshed, or the refusal
  // (BadSessionIdInvalid, BadSessionNotActivated, BadSecureChannelIdInvalid).
  quarbel::Result<Session*> session_for(const RequestHeader& header, std::uint32_t channel_id,
                                        SteadyMs now);

  // Answers one request body on an open secure channel: its type's NodeId, then the request.
  Answer dispatch(std::span<const std::uint8_t> body, std::uint32_t channel_id,
                  std::uint32_t request_id, const std::string& peer, SteadyMs now);

  // The channels that late answers can reach; a connection attaches once its channel is open
  // and detaches when it goes.
  void attach(std::uint32_t channel_id, ResponseChannel* channel) { channels_[channel_id] = channel; }
  void detach(std::uint32_t channel_id) { channels_.erase(channel_id); }
  // Sends a late answer; dropped when its channel is gone.
  void deliver(std::uint32_t channel_id, std::uint32_t request_id, const RequestHeader& request,
               const std::vector<std::uint8_t>& body, bool is_fault);

  AddressSpace& address_space() { return address_space_; }
  const AddressSpace& address_space() const { return address_space_; }
  Subscriptions& subscriptions() { return subscriptions_; }
  const Session* session_by_number(std::uint32_t number) const;

  // Samples, publishes and expires sessions and subscriptions; next_deadline() says when it
  // must run again (-1: nothing is due).
  void tick(SteadyMs now);
  SteadyMs next_deadline() const;

  // Removes the sessions whose timeout has run out.
  void expire_sessions(SteadyMs now);
  // When the next session would expire (or -1 without sessions).
  SteadyMs next_session_expiry() const;
  std::size_t session_count() const { return sessions_.size(); }

  // A response header answering `request` with `result`.
  static ResponseHeader response_header(const RequestHeader& request, StatusCode result);

 private:
  Session* find_session(const NodeId& token);
  // The identity and password of an activation's token, or the status refusing it.
  quarbel::Result<Identity> read_identity(const ExtensionObject& token, const Session& session,
                                          std::string& password);

  ServerConfig config_;
  Logger& logger_;
  std::shared_ptr<AccessControl> access_control_;
  std::optional<ServerKey> key_;
  std::uint32_t next_channel_id_ = 1;
  std::uint32_t next_token_id_ = 1;
  std::uint32_t next_session_number_ = 1;
  std::map<std::string, Session> sessions_;  // by authentication token bytes
  std::map<std::uint32_t, ResponseChannel*> channels_;
  AddressSpace address_space_;
  NodeServices node_services_;
  Subscriptions subscriptions_;
};

}  // namespace qbx_opcua
