/*
 * Answers complete OPC UA requests and holds the sessions they run in. dispatch() reads the
 * request's type id, decodes the matching request and either handles it here or, once
 * session_for() has accepted the session, passes it to the node or subscription services. A
 * session is made by create_session(), becomes usable through activate_session() and ends by a
 * close or a timeout in tick(). An answer that cannot be given at once leaves later through
 * deliver(), which finds the connection in channels_. User-name logins need the key that prepare()
 * sets up.
 */
#include "qbx_opcua/core.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <sys/random.h>

namespace qbx_opcua {
namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t unix_epoch_as_datetime = 116444736000000000;
// Length in bytes of the session authentication tokens as well as of the server nonces.
constexpr std::size_t nonce_size = 32;

// Turns a token into the key of sessions_. The decoded NodeId is encoded anew, so the key covers
// its namespace, kind and value and does not depend on which encoding form the client chose.
std::string token_key(const NodeId& token) {
  const auto bytes = encode_to_bytes(token);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Wall-clock time for timestamps, whereas timeouts run on SteadyMs. One second after 1970 is
// 1000000000 ns / 100 = 10000000 intervals, which gives 116444736010000000.
DateTime utc_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return unix_epoch_as_datetime +
         std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
}

std::string random_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    // getrandom may deliver fewer bytes than asked for, so each call continues behind those
    // already received.
    const ssize_t n = getrandom(out.data() + got, size - got, 0);
    if (n < 0) continue;  // interrupted; the generator does not fail otherwise
    got += static_cast<std::size_t>(n);
  }
  return out;
}

namespace {

// A configured policy object wins outright; allow_anonymous and credentials count only when the
// default policy is built.
std::shared_ptr<AccessControl> policy_of(const ServerConfig& config) {
  if (config.access_control) return config.access_control;
  return std::make_shared<DefaultAccessControl>(config.allow_anonymous, config.credentials);
}

// The services answered on an open secure channel.
using SessionServices = std::tuple<GetEndpointsRequest, FindServersRequest, CreateSessionRequest,
                                   ActivateSessionRequest, CloseSessionRequest>;
using DispatchedServices = decltype(std::tuple_cat(std::declval<SessionServices>(),
                                                   std::declval<NodeRequestTypes>()));

}  // namespace

// The members after config_ are built from it and not from the parameter, which has been moved
// from by then. Members are initialised in the order of their declaration, so config_ has to be
// declared before those that use it.
ServerCore::ServerCore(ServerConfig config, Logger& logger)
    : config_(std::move(config)),
      logger_(logger),
      access_control_(policy_of(config_)),
      address_space_(config_.application_uri, config_.product_uri, config_.application_name),
      node_services_(address_space_, *access_control_, config_.limits),
      subscriptions_(*this) {}

Answer ServerCore::dispatch(std::span<const std::uint8_t> body, std::uint32_t channel_id,
                            std::uint32_t request_id, const std::string& peer, SteadyMs now) {
  Answer answer;
  // Uses whatever answer.request_header holds at the time of the call, so a fault can echo the
  // client's request handle once the header has been decoded, and carries a default one before
  // that.
  auto fault_with = [&](StatusCode code) {
    logger_.log(LogLevel::Info, LogCategory::SecureChannel, "Channel %u: request %u refused: %s",
                channel_id, request_id, status_name(code).c_str());
    Writer w;
    encode_message(w, ServiceFault{response_header(answer.request_header, code)});
    answer.body = std::move(w.bytes());
    answer.is_fault = true;
  };
  Reader r(body, limits().decode);
  NodeId type;
  if (auto s = decode(r, type); !s) {
    fault_with(status_of(s.error()));
    return answer;
  }
  bool handled = false;
  if (type.namespace_index == 0 && type.is_numeric()) {
    // The visitor calls the lambda with a request object of the type whose encoding id matches. A
    // return inside the lambda leaves only the lambda; handled tells whether a type was found at
    // all.
    handled = visit_encoding_id<DispatchedServices>(type.numeric(), [&](auto request) {
      using Request = decltype(request);
      if (auto s = decode(r, request); !s) {
        // Taken over even though decoding failed, since the header may have been read before the
        // faulty part and its handle lets the client match the fault.
        answer.request_header = request.request_header;
        return fault_with(status_of(s.error()));
      }
      answer.request_header = request.request_header;
      Writer w;
      // A service-level error of a session's service is answered by a ServiceFault in place of
      // the response.
      auto respond = [&](const auto& response) {
        if (is_bad(response.response_header.service_result))
          return fault_with(response.response_header.service_result);
        encode_message(w, response);
      };
      // These five services work without an activated session and encode their response even when
      // its result is bad. The services in the last branch pass through respond(), which turns a
      // bad result into a ServiceFault.
      if constexpr (std::is_same_v<Request, GetEndpointsRequest>)
        encode_message(w, get_endpoints(request));
      else if constexpr (std::is_same_v<Request, FindServersRequest>)
        encode_message(w, find_servers(request));
      else if constexpr (std::is_same_v<Request, CreateSessionRequest>)
        encode_message(w, create_session(request, channel_id, now));
      else if constexpr (std::is_same_v<Request, ActivateSessionRequest>)
        encode_message(w, activate_session(request, channel_id, peer, now));
      else if constexpr (std::is_same_v<Request, CloseSessionRequest>)
        encode_message(w, close_session(request, channel_id, now));
      else {
        auto session = session_for(request.request_header, channel_id, now);
        if (!session) return fault_with(status_of(session.error()));
        Session& s = **session;
        if constexpr (std::is_same_v<Request, ReadRequest>)
          respond(node_services_.read(request, s));
        else if constexpr (std::is_same_v<Request, WriteRequest>)
          respond(node_services_.write(request, s));
        else if constexpr (std::is_same_v<Request, BrowseRequest>)
          respond(node_services_.browse(request, s));
        else if constexpr (std::is_same_v<Request, BrowseNextRequest>)
          respond(node_services_.browse_next(request, s));
        else if constexpr (std::is_same_v<Request, TranslateBrowsePathsToNodeIdsRequest>)
          respond(node_services_.translate(request));
        else if constexpr (std::is_same_v<Request, CallRequest>)
          respond(node_services_.call(request));
        else if constexpr (std::is_same_v<Request, CreateSubscriptionRequest>)
          respond(subscriptions_.create(request, s, now));
        else if constexpr (std::is_same_v<Request, ModifySubscriptionRequest>)
          respond(subscriptions_.modify(request, s));
        else if constexpr (std::is_same_v<Request, SetPublishingModeRequest>)
          respond(subscriptions_.set_publishing_mode(request, s));
        else if constexpr (std::is_same_v<Request, DeleteSubscriptionsRequest>)
          respond(subscriptions_.remove(request, s));
        else if constexpr (std::is_same_v<Request, CreateMonitoredItemsRequest>)
          respond(subscriptions_.create_items(request, s, now));
        else if constexpr (std::is_same_v<Request, ModifyMonitoredItemsRequest>)
          respond(subscriptions_.modify_items(request, s, now));
        else if constexpr (std::is_same_v<Request, SetMonitoringModeRequest>)
          respond(subscriptions_.set_monitoring_mode(request, s, now));
        else if constexpr (std::is_same_v<Request, DeleteMonitoredItemsRequest>)
          respond(subscriptions_.delete_items(request, s));
        else if constexpr (std::is_same_v<Request, RepublishRequest>)
          respond(subscriptions_.republish(request, s));
        else {
          // Makes the compiler reject a request type that is added to the list without a branch of
          // its own here.
          static_assert(std::is_same_v<Request, PublishRequest>);
          // The channel and request ids go along so that a waiting request can be answered later
          // through deliver(). Returning without a result leaves answer.body empty, which
          // Connection::dispatch takes as nothing to send yet.
          auto now_answer = subscriptions_.publish(request, s, channel_id, request_id, now);
          if (!now_answer) return;  // waits for a notification or a keep-alive
          respond(*now_answer);
        }
      }
      // After a fault the body is already filled, and w would overwrite it.
      if (!answer.is_fault) answer.body = std::move(w.bytes());
    });
  }
  if (handled) return answer;
  (void)decode(r, answer.request_header);  // for the request handle, when there is one
  fault_with(status::BadServiceUnsupported);
  return answer;
}

// The channel may have gone while the request was waiting; the answer is then dropped.
void ServerCore::deliver(std::uint32_t channel_id, std::uint32_t request_id,
                         const RequestHeader& request, const std::vector<std::uint8_t>& body,
                         bool is_fault) {
  auto it = channels_.find(channel_id);
  if (it != channels_.end()) it->second->deliver(request_id, request, body, is_fault);
}

const Session* ServerCore::session_by_number(std::uint32_t number) const {
  for (const auto& [key, s] : sessions_)
    if (s.session_id.numeric() == number) return &s;
  return nullptr;
}

// Sessions go first, so that the subscriptions of a timed-out session are told of its end before
// they get their own tick.
void ServerCore::tick(SteadyMs now) {
  expire_sessions(now);
  subscriptions_.tick(now);
}

SteadyMs ServerCore::next_deadline() const {
  const SteadyMs a = next_session_expiry();
  const SteadyMs b = subscriptions_.next_deadline();
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// Can be called again, since an existing key is kept. Files are used only if both names are set;
// with just one of them a self-signed certificate is made instead. On failure key_ stays empty,
// and without a key user-name logins are neither offered nor accepted.
quarbel::Status ServerCore::prepare() {
  if (key_) return {};
  const bool from_files = !config_.certificate_file.empty() && !config_.private_key_file.empty();
  auto key = from_files ? ServerKey::load(config_.certificate_file, config_.private_key_file)
                        : ServerKey::generate(config_.application_uri, config_.application_name);
  if (!key) return std::unexpected(key.error());
  logger_.log(LogLevel::Info, LogCategory::Security, from_files ? "Certificate loaded from %s"
                                                                : "Self-signed certificate made%s",
              from_files ? config_.certificate_file.c_str() : "");
  key_.emplace(std::move(*key));
  return {};
}

ResponseHeader ServerCore::response_header(const RequestHeader& request, StatusCode result) {
  ResponseHeader h;
  h.timestamp = utc_now();
  h.request_handle = request.request_handle;
  h.service_result = result;
  return h;
}

ApplicationDescription ServerCore::application(const String& url) const {
  ApplicationDescription a;
  a.application_uri = config_.application_uri;
  a.product_uri = config_.product_uri;
  a.application_name = LocalizedText{"en", config_.application_name};
  a.application_type = ApplicationType::Server;
  // The client's own URL is handed back, so it gets an address that it can reach; a null or empty
  // one yields no discovery URL.
  if (url && !url->empty()) a.discovery_urls = {url};
  return a;
}

std::vector<EndpointDescription> ServerCore::endpoints(const String& url) const {
  EndpointDescription e;
  e.endpoint_url = url;
  e.server = application(url);
  e.server_certificate = certificate();
  e.security_mode = MessageSecurityMode::None;
  e.security_policy_uri = std::string(security_policy_none_uri);
  if (access_control_->offers_anonymous())
    e.user_identity_tokens.push_back(
        UserTokenPolicy{"anonymous", UserTokenType::Anonymous, {}, {}, {}});
  // The password travels encrypted for the server's key, so this policy needs key_. It names a
  // security policy of its own because the channel has None. read_identity() tests the same two
  // conditions.
  if (access_control_->offers_user_name() && key_)
    e.user_identity_tokens.push_back(UserTokenPolicy{"username", UserTokenType::UserName, {}, {},
                                                     security_policy_basic256sha256_uri});
  e.transport_profile_uri = std::string(transport_profile_binary_uri);
  e.security_level = 1;
  return {e};
}

GetEndpointsResponse ServerCore::get_endpoints(const GetEndpointsRequest& request) const {
  GetEndpointsResponse response;
  response.response_header = response_header(request.request_header, status::Good);
  // An empty filter accepts all profiles. If the client lists profiles without the binary one, it
  // gets a Good result with an empty list, not an error.
  const bool binary_asked =
      request.profile_uris.empty() ||
      std::ranges::any_of(request.profile_uris,
                          [](const String& p) { return p == String{std::string(transport_profile_binary_uri)}; });
  if (binary_asked) response.endpoints = endpoints(request.endpoint_url);
  return response;
}

FindServersResponse ServerCore::find_servers(const FindServersRequest& request) const {
  FindServersResponse response;
  response.response_header = response_header(request.request_header, status::Good);
  const bool ours =
      request.server_uris.empty() ||
      std::ranges::any_of(request.server_uris,
                          [&](const String& u) { return u == String{config_.application_uri}; });
  if (ours) response.servers = {application(request.endpoint_url)};
  return response;
}

Session* ServerCore::find_session(const NodeId& token) {
  auto it = sessions_.find(token_key(token));
  return it == sessions_.end() ? nullptr : &it->second;
}

CreateSessionResponse ServerCore::create_session(const CreateSessionRequest& request,
                                                 std::uint32_t channel_id, SteadyMs now) {
  CreateSessionResponse response;
  // Sessions that were created but not yet activated count too, until they are closed or time out.
  if (sessions_.size() >= limits().max_sessions) {
    logger_.log(LogLevel::Warning, LogCategory::Session, "Refusing a session: %zu sessions open",
                sessions_.size());
    response.response_header = response_header(request.request_header, status::BadTooManySessions);
    return response;
  }
  Session s;
  // The running number names the session in logs and towards the subscriptions; the random token
  // below is what a client must present in later requests.
  s.session_id = NodeId(1, next_session_number_++);
  s.authentication_token = NodeId(0, Opaque{random_bytes(nonce_size)});
  s.name = request.session_name.value_or("");
  double timeout = request.requested_session_timeout;
  // NaN would pass through std::clamp unchanged, because comparisons with it are false, and
  // infinities are treated alike: both get the maximum. Finite values are clamped, so 0 becomes
  // the minimum.
  if (!std::isfinite(timeout)) timeout = limits().max_session_timeout_ms;
  s.timeout_ms = std::clamp(timeout, limits().min_session_timeout_ms, limits().max_session_timeout_ms);
  s.last_used = now;
  s.channel_id = channel_id;
  s.server_nonce = random_bytes(nonce_size);

  response.response_header = response_header(request.request_header, status::Good);
  response.session_id = s.session_id;
  response.authentication_token = s.authentication_token;
  response.revised_session_timeout = s.timeout_ms;
  response.server_nonce = s.server_nonce;
  response.server_certificate = certificate();
  response.server_endpoints = endpoints(request.endpoint_url);
  response.max_request_message_size = limits().max_message_size;
  logger_.log(LogLevel::Info, LogCategory::Session, "Session %u \"%s\" created on channel %u",
              s.session_id.numeric(), s.name.c_str(), channel_id);
  // std::move is only a cast, so the key is computed before emplace moves from s. The response and
  // the log line have to be finished by now, as they read s.
  sessions_.emplace(token_key(s.authentication_token), std::move(s));
  return response;
}

// The session changes only after the identity has been read and admitted, so a refused attempt
// leaves its identity, channel and last use as they were.
ActivateSessionResponse ServerCore::activate_session(const ActivateSessionRequest& request,
                                                     std::uint32_t channel_id,
                                                     const std::string& peer, SteadyMs now) {
  ActivateSessionResponse response;
  auto refuse = [&](StatusCode code) {
    response.response_header = response_header(request.request_header, code);
    return response;
  };
  Session* s = find_session(request.request_header.authentication_token);
  if (!s) return refuse(status::BadSessionIdInvalid);

  std::string password;
  auto identity = read_identity(request.user_identity_token, *s, password);
  if (!identity) {
    logger_.log(LogLevel::Info, LogCategory::Security, "Session %u: identity token refused: %s",
                s->session_id.numeric(), identity.error().message.c_str());
    return refuse(status_of(identity.error()));
  }

  identity->peer_address = peer;
  const StatusCode admitted = access_control_->activate_session(*identity, password, peer);
  // Stands before the check of the result, so that refusal and admission both pass through it.
  std::fill(password.begin(), password.end(), '\0');
  if (admitted != status::Good) {
    logger_.log(LogLevel::Info, LogCategory::Session, "Session %u refused: %s",
                s->session_id.numeric(), status_name(admitted).c_str());
    return refuse(admitted);
  }
  s->identity = *identity;
  s->activated = true;
  // Binds the session to the channel of this request; session_for() and close_session() refuse it
  // on other channels from here on.
  s->channel_id = channel_id;
  s->last_used = now;
  // Replaces the nonce that read_identity() has just used for the password; the next activation
  // works with the one returned here.
  s->server_nonce = random_bytes(nonce_size);
  response.response_header = response_header(request.request_header, status::Good);
  response.server_nonce = s->server_nonce;
  logger_.log(LogLevel::Info, LogCategory::Session, "Session %u activated on channel %u",
              s->session_id.numeric(), channel_id);
  return response;
}

// Only reads who the client claims to be; whether that user, or an anonymous one, is admitted is
// decided by the access control in activate_session(). password is filled for a user-name token
// only and otherwise left untouched.
quarbel::Result<Identity> ServerCore::read_identity(const ExtensionObject& token,
                                                   const Session& session, std::string& password) {
  Identity identity;
  // A missing token stands for an anonymous one.
  if (token.encoding == ExtensionObject::Encoding::None && token.type_id.is_null()) return identity;
  if (holds<AnonymousIdentityToken>(token)) {
    if (auto a = decode_body<AnonymousIdentityToken>(token, limits().decode); !a)
      return fault(status::BadIdentityTokenInvalid, a.error().message);
    return identity;
  }
  if (!holds<UserNameIdentityToken>(token))
    return fault(status::BadIdentityTokenInvalid, "an identity token of an unsupported kind");
  auto user = decode_body<UserNameIdentityToken>(token, limits().decode);
  if (!user) return fault(status::BadIdentityTokenInvalid, user.error().message);
  if (!access_control_->offers_user_name() || !key_)
    return fault(status::BadIdentityTokenInvalid, "no user-name token policy is offered");
  // The channel carries no encryption, so a password is taken only encrypted for this server.
  if (user->encryption_algorithm != String{rsa_oaep_uri})
    return fault(status::BadIdentityTokenInvalid, "the password is not encrypted with RSA-OAEP");
  // The session's current nonce goes into the decryption, so the client has to use the one it
  // received last.
  auto secret = key_->decrypt_secret(user->password.value_or(""), session.server_nonce.value_or(""));
  if (!secret) return fault(status::BadIdentityTokenInvalid, secret.error().message);
  identity.kind = Identity::Kind::UserName;
  identity.user_name = user->user_name.value_or("");
  password = std::move(*secret);
  return identity;
}

// The session need not be activated, since create_session() already binds it to a channel, but the
// request must come over that channel.
CloseSessionResponse ServerCore::close_session(const CloseSessionRequest& request,
                                               std::uint32_t channel_id, SteadyMs) {
  CloseSessionResponse response;
  Session* s = find_session(request.request_header.authentication_token);
  StatusCode result = status::Good;
  if (!s)
    result = status::BadSessionIdInvalid;
  else if (s->channel_id != channel_id)
    result = status::BadSecureChannelIdInvalid;
  response.response_header = response_header(request.request_header, result);
  if (result == status::Good) {
    logger_.log(LogLevel::Info, LogCategory::Session, "Session %u closed",
                s->session_id.numeric());
    // Has to come before the erase, which leaves s dangling.
    subscriptions_.session_closed(s->session_id.numeric(), request.delete_subscriptions);
    sessions_.erase(token_key(request.request_header.authentication_token));
  }
  return response;
}

quarbel::Result<Session*> ServerCore::session_for(const RequestHeader& header,
                                                  std::uint32_t channel_id, SteadyMs now) {
  Session* s = find_session(header.authentication_token);
  if (!s) return fault(status::BadSessionIdInvalid, "no session has this authentication token");
  if (!s->activated) return fault(status::BadSessionNotActivated, "the session is not activated");
  if (s->channel_id != channel_id)
    return fault(status::BadSecureChannelIdInvalid, "the session is bound to another channel");
  // Reached only when all checks have passed, so refused requests do not keep a session alive.
  s->last_used = now;
  return s;
}

void ServerCore::expire_sessions(SteadyMs now) {
  std::erase_if(sessions_, [&](const auto& entry) {
    const Session& s = entry.second;
    // The cast drops fractions of a millisecond: with last use at 1000 and a timeout of 30000.7,
    // the session ends at 31000.
    if (now - s.last_used < static_cast<SteadyMs>(s.timeout_ms)) return false;
    logger_.log(LogLevel::Info, LogCategory::Session, "Session %u timed out",
                s.session_id.numeric());
    // Runs while sessions_ is being walked, so it must not add or remove sessions itself. A
    // timeout always takes the subscriptions along, whereas a close leaves that choice to the
    // client.
    subscriptions_.session_closed(s.session_id.numeric(), true);
    return true;
  });
}

// Uses the same sum as expire_sessions(), so a tick at the returned time does find that session
// expired. Without sessions it gives -1, which next_deadline() reads as no deadline.
SteadyMs ServerCore::next_session_expiry() const {
  SteadyMs next = -1;
  for (const auto& [key, s] : sessions_) {
    const SteadyMs at = s.last_used + static_cast<SteadyMs>(s.timeout_ms);
    if (next < 0 || at < next) next = at;
  }
  return next;
}

}  // namespace qbx_opcua
