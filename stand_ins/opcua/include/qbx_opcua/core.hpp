// The state a server shares between its connections: channel and token ids, the sessions, the
// discovery answers and the session services. It owns no socket and no clock: callers pass the
// time (steady milliseconds) with every call that needs it, so it can run inside tests and fuzz
// targets as well as under the server loop. Used from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qbx_opcua/access_control.hpp"
#include "qbx_opcua/config.hpp"
#include "qbx_opcua/log.hpp"
#include "qbx_opcua/security.hpp"
#include "qbx_opcua/structures.hpp"
#include "qbx_opcua/transport.hpp"

namespace qbx_opcua {

using SteadyMs = std::int64_t;

// The current time as an OPC UA DateTime.
DateTime utc_now();
// `size` random bytes from the system's generator.
std::string random_bytes(std::size_t size);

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
};

}  // namespace qbx_opcua
