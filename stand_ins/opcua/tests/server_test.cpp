// The server over loopback TCP, driven by a raw-socket client: the handshake and its
// negotiation, secure channels and their tokens, sessions, discovery, the refusals of damaged or
// hostile input with the protocol's status codes, and the run loop's start and stop.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qbx_opcua/server.hpp"
#include "raw_client.hpp"

namespace qbx_opcua {
namespace {

using testing::Chunk;
using testing::RawClient;
using namespace std::chrono_literals;

// Limits lowered so that every time limit passes within a fraction of a second.
ServerConfig test_config() {
  ServerConfig c;
  c.listen_address = "127.0.0.1";
  // Port 0 lets the system choose a free port, so tests running side by side do not collide; the
  // chosen one is read through port().
  c.port = 0;
  c.limits.handshake_timeout_ms = 300;
  c.limits.partial_message_timeout_ms = 300;
  c.limits.min_session_timeout_ms = 200;
  // This is the floor for token lifetimes: a client asking for 1 ms is given 300 ms.
  c.limits.min_token_lifetime_ms = 300;
  return c;
}

// A server on its own thread for the length of a test.
class RunningServer {
 public:
  explicit RunningServer(ServerConfig config = test_config())
      : logger_(LogLevel::Warning, stdout), server_(std::move(config), &logger_) {
    // Listening before the thread starts means that port() is settled and clients can connect as
    // soon as the constructor returns. A failure is kept for listening().
    listened_ = server_.listen().has_value();
    thread_ = std::thread([this] { result_ = server_.run(running_); });
  }
  ~RunningServer() { stop(); }
  // The join comes before `result_` is read, so the server thread has finished writing it. A
  // second call, as from the destructor after a test has stopped the server, finds nothing to join
  // and returns the same value.
  int stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  bool listening() const { return listened_; }
  std::uint16_t port() const { return server_.port(); }

 private:
  // Declared before `server_`, which is given its address: members are built in this order and
  // destroyed in reverse, so the logger outlives the server.
  Logger logger_;
  Server server_;
  std::atomic<bool> running_{true};
  bool listened_ = false;
  int result_ = -1;
  std::thread thread_;
};

// A client with an open secure channel.
std::unique_ptr<RawClient> open_client(const RunningServer& server, std::uint32_t lifetime = 600000) {
  return testing::open_raw_client(server.port(), lifetime);
}

// A client with an activated anonymous session.
std::unique_ptr<RawClient> session_client(const RunningServer& server, double timeout = 60000) {
  return testing::raw_session_client(server.port(), timeout);
}

// A refusal can arrive as a bad status in a normal response or as a ServiceFault that call() turns
// into an error; this gives the status in both cases.
StatusCode result_of(const quarbel::Result<ActivateSessionResponse>& r) {
  return r ? r->response_header.service_result : status_of(r.error());
}

// The two directions cross over: the client's send size of 9000 limits what the server receives,
// and the client's receive size of 16384 limits what the server sends. The client asks for version
// 7 and is answered with 0.
TEST(Handshake, NegotiatesBuffersDownAndAnswersVersionZero) {
  RunningServer server;
  ASSERT_TRUE(server.listening());
  RawClient c(server.port());
  auto ack = c.hello(HelloMessage{7, 16384, 9000, 0, 0, String{"opc.tcp://127.0.0.1:1"}});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->protocol_version, 0u);
  EXPECT_EQ(ack->receive_buffer_size, 9000u);  // the client sends at most this much
  EXPECT_EQ(ack->send_buffer_size, 16384u);
  // test_config leaves the message size and chunk count alone, so these are the server's defaults:
  // 16777216 bytes and 256 chunks. The refusal cases further down count on them.
  EXPECT_EQ(ack->max_message_size, 16u << 20);
  EXPECT_EQ(ack->max_chunk_count, 256u);
}

// The client offers 1048576 bytes each way, and both are cut to 65535.
TEST(Handshake, OffersAtMost65535ByteBuffers) {
  RunningServer server;
  RawClient c(server.port());
  auto ack = c.hello(HelloMessage{0, 1u << 20, 1u << 20, 0, 0, String{}});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->receive_buffer_size, 65535u);
  EXPECT_EQ(ack->send_buffer_size, 65535u);
}

TEST(Discovery, AnswersTheAskedUrlWithOneNoneEndpoint) {
  RunningServer server;
  auto c = open_client(server);
  ASSERT_TRUE(c);
  GetEndpointsRequest request;
  // Neither this host nor this port is the server's own, so finding the URL in the answer shows
  // that it was taken from the request.
  request.endpoint_url = "opc.tcp://simhost:4841/path";
  auto endpoints = c->call<GetEndpointsResponse>(request);
  ASSERT_TRUE(endpoints) << endpoints.error().message;
  ASSERT_EQ(endpoints->endpoints.size(), 1u);
  const auto& e = endpoints->endpoints[0];
  EXPECT_EQ(e.endpoint_url, request.endpoint_url);
  EXPECT_EQ(e.security_mode, MessageSecurityMode::None);
  EXPECT_EQ(e.security_policy_uri, String{std::string(security_policy_none_uri)});
  EXPECT_EQ(e.transport_profile_uri, String{std::string(transport_profile_binary_uri)});
  ASSERT_EQ(e.user_identity_tokens.size(), 1u);
  EXPECT_EQ(e.user_identity_tokens[0].token_type, UserTokenType::Anonymous);

  FindServersRequest find;
  // FindServers must echo the same URL, here as the only discovery URL.
  find.endpoint_url = request.endpoint_url;
  auto servers = c->call<FindServersResponse>(find);
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->servers.size(), 1u);
  EXPECT_EQ(servers->servers[0].application_uri, String{"urn:quarbel:opcua:server"});
  EXPECT_EQ(servers->servers[0].discovery_urls, std::vector<String>{request.endpoint_url});
}

TEST(Discovery, OffersNoAnonymousPolicyWhenAnonymousIsOff) {
  auto config = test_config();
  // The endpoint itself must still be listed; only its list of identity tokens becomes empty.
  config.allow_anonymous = false;
  RunningServer server(config);
  auto c = open_client(server);
  ASSERT_TRUE(c);
  auto endpoints = c->call<GetEndpointsResponse>(GetEndpointsRequest{});
  ASSERT_TRUE(endpoints);
  ASSERT_EQ(endpoints->endpoints.size(), 1u);
  EXPECT_TRUE(endpoints->endpoints[0].user_identity_tokens.empty());
}

// Walks one session through its whole life on one channel, and ends by showing that its token is
// worthless after the close.
TEST(Sessions, CreateActivateAndClose) {
  RunningServer server;
  auto c = open_client(server);
  ASSERT_TRUE(c);
  CreateSessionRequest create;
  create.endpoint_url = "opc.tcp://h:1";
  create.requested_session_timeout = 5000;
  auto created = c->call<CreateSessionResponse>(create);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->response_header.service_result, status::Good);
  EXPECT_EQ(created->server_nonce->size(), 32u);
  // 5000 ms lies between the configured minimum of 200 and the maximum of an hour, so it comes
  // back unchanged.
  EXPECT_EQ(created->revised_session_timeout, 5000.0);
  ASSERT_EQ(created->server_endpoints.size(), 1u);
  EXPECT_EQ(created->server_endpoints[0].endpoint_url, create.endpoint_url);
  // value_or lets an absent signature pass as well as an empty one, since policy None signs
  // nothing.
  EXPECT_TRUE(created->server_signature.signature.value_or("").empty());
  // Without this the two requests below would not name the session.
  c->authentication_token = created->authentication_token;

  ActivateSessionRequest activate;
  activate.user_identity_token = make_extension(AnonymousIdentityToken{"anonymous"});
  auto activated = c->call<ActivateSessionResponse>(activate);
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->response_header.service_result, status::Good);
  ASSERT_TRUE(activated->server_nonce);
  EXPECT_EQ(activated->server_nonce->size(), 32u);
  // Activation must hand out a fresh nonce, not the one from CreateSession.
  EXPECT_NE(activated->server_nonce, created->server_nonce);

  auto closed = c->call<CloseSessionResponse>(CloseSessionRequest{{}, true});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->response_header.service_result, status::Good);
  // The request is the same one that succeeded above; only the closed session makes it fail.
  EXPECT_EQ(result_of(c->call<ActivateSessionResponse>(activate)), status::BadSessionIdInvalid);
}

// One row of the table below: the timeout in milliseconds that the client asks for, and the one it
// must be given.
struct TimeoutCase {
  std::string name;
  double requested;
  double revised;
  // gtest prints a failing case by its name, not its bytes.
  friend void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }
};

class SessionTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(SessionTimeout, IsRevisedIntoTheLimits) {
  auto config = test_config();
  // Raised from the 200 ms of test_config, so the case that asks for 0 must come back as exactly
  // 1000.
  config.limits.min_session_timeout_ms = 1000;
  RunningServer server(config);
  auto c = open_client(server);
  ASSERT_TRUE(c);
  CreateSessionRequest create;
  create.requested_session_timeout = GetParam().requested;
  auto created = c->call<CreateSessionResponse>(create);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->revised_session_timeout, GetParam().revised);
}

// 0 is lifted to the minimum of 1000, 30000 is kept, and 1e9 is cut to 3600000, one hour. NaN
// compares false with every number, so a clamp can let it slip through; here it must end at the
// maximum. The lambda makes each case's name part of the test's name.
INSTANTIATE_TEST_SUITE_P(Limits, SessionTimeout,
                         ::testing::Values(TimeoutCase{"Zero", 0, 1000}, TimeoutCase{"Inside", 30000, 30000},
                                           TimeoutCase{"AboveAnHour", 1e9, 3600000},
                                           TimeoutCase{"NaN", std::nan(""), 3600000}),
                         [](const auto& info) { return info.param.name; });

TEST(Sessions, RefusesUnknownTokensAndUnacceptedIdentities) {
  auto config = test_config();
  config.allow_anonymous = false;
  RunningServer server(config);
  auto c = open_client(server);
  ASSERT_TRUE(c);
  ActivateSessionRequest activate;
  activate.user_identity_token = make_extension(AnonymousIdentityToken{"anonymous"});
  // Well formed, but never issued by the server. It is tried before any session exists, so the
  // refusal concerns the token and not the identity.
  c->authentication_token = NodeId(0, Opaque{std::string(32, '\x07')});
  EXPECT_EQ(result_of(c->call<ActivateSessionResponse>(activate)), status::BadSessionIdInvalid);

  // Creating a session works even with anonymous access off; the identity is judged only at
  // activation.
  auto created = c->call<CreateSessionResponse>(CreateSessionRequest{});
  ASSERT_TRUE(created);
  c->authentication_token = created->authentication_token;
  // The same request as before, now with a valid session token, so the status moves from the
  // session to the identity.
  EXPECT_EQ(result_of(c->call<ActivateSessionResponse>(activate)), status::BadIdentityTokenInvalid);

  // A password in the clear is refused even before any credential is looked at.
  activate.user_identity_token =
      make_extension(UserNameIdentityToken{"username", "operator", ByteString{"secret"}, {}});
  EXPECT_EQ(result_of(c->call<ActivateSessionResponse>(activate)), status::BadIdentityTokenInvalid);
}

TEST(Sessions, ReactivateOnANewChannel) {
  RunningServer server;
  auto first = session_client(server);
  ASSERT_TRUE(first);
  auto second = open_client(server);
  ASSERT_TRUE(second);
  // The session is named by its token alone, which lets a client on another channel take it over
  // by activating it there.
  second->authentication_token = first->authentication_token;
  ActivateSessionRequest activate;
  activate.user_identity_token = make_extension(AnonymousIdentityToken{"anonymous"});
  EXPECT_EQ(result_of(second->call<ActivateSessionResponse>(activate)), status::Good);
  // The session now belongs to the second channel.
  auto closed = first->call<CloseSessionResponse>(CloseSessionRequest{});
  ASSERT_TRUE(closed);
  // The refusal comes inside a CloseSessionResponse, hence the check that `closed` holds a value
  // first. The first channel stays open but no longer speaks for the session.
  EXPECT_EQ(closed->response_header.service_result, status::BadSecureChannelIdInvalid);
}

TEST(Sessions, ExpireAfterTheirRevisedTimeout) {
  RunningServer server;
  // 200 ms is the minimum in test_config, so it is granted as asked, and the sleep of 500 ms
  // outlasts it by 300 ms. The channel's token lives for 600000 ms, so only the session can have
  // expired.
  auto c = session_client(server, 200);
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(500ms);
  ActivateSessionRequest activate;
  activate.user_identity_token = make_extension(AnonymousIdentityToken{"anonymous"});
  EXPECT_EQ(result_of(c->call<ActivateSessionResponse>(activate)), status::BadSessionIdInvalid);
}

TEST(Sessions, TwentyClientsAtOnce) {
  RunningServer server;
  // The vector keeps the earlier clients connected while later ones are added, so all 20 sessions
  // exist together before the requests begin.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(session_client(server));
    ASSERT_TRUE(clients.back()) << "client " << i;
  }
  for (auto& c : clients) {
    auto endpoints = c->call<GetEndpointsResponse>(GetEndpointsRequest{});
    ASSERT_TRUE(endpoints);
    EXPECT_EQ(endpoints->response_header.service_result, status::Good);
  }
}

// Both sessions are created on one channel and never activated, yet they use up the limit of 2.
// The third is refused in the header of a normal CreateSessionResponse, and not by a ServiceFault.
TEST(Sessions, RefusedBeyondTheSessionLimit) {
  auto config = test_config();
  config.limits.max_sessions = 2;
  RunningServer server(config);
  auto c = open_client(server);
  ASSERT_TRUE(c);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c->call<CreateSessionResponse>(CreateSessionRequest{}));
  auto third = c->call<CreateSessionResponse>(CreateSessionRequest{});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->response_header.service_result, status::BadTooManySessions);
}

TEST(Channels, RenewalKeepsTheOldTokenUntilTheNewOneIsUsed) {
  RunningServer server;
  auto c = open_client(server);
  ASSERT_TRUE(c);
  // Must be saved before the renewal, because open() replaces the client's token with the new one.
  const std::uint32_t old_token = c->token_id();
  auto renewed = c->open(SecurityTokenRequestType::Renew, 600000);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->security_token.channel_id, c->channel_id());
  const std::uint32_t new_token = c->token_id();
  EXPECT_NE(new_token, old_token);

  // Puts the old token back on the client's side only. The server has not yet seen the new one in
  // use, so it must still accept the old.
  c->set_channel(c->channel_id(), old_token);
  EXPECT_TRUE(c->call<GetEndpointsResponse>(GetEndpointsRequest{})) << "old token before the switch";
  // The first request under the new token is the switch: from here on the server no longer takes
  // the old one.
  c->set_channel(c->channel_id(), new_token);
  EXPECT_TRUE(c->call<GetEndpointsResponse>(GetEndpointsRequest{}));
  c->set_channel(c->channel_id(), old_token);
  // Sent without call(), which would read the ERR chunk itself and report only a communication
  // error.
  c->send_request(GetEndpointsRequest{});
  EXPECT_EQ(RawClient::error_status(c->read_chunk()), status::BadSecureChannelTokenUnknown);
  EXPECT_TRUE(c->closed_by_server());
}

TEST(Channels, RevisesTheLifetimeAndClosesWhenTheTokenExpires) {
  RunningServer server;
  auto c = std::make_unique<RawClient>(server.port());
  ASSERT_TRUE(c->hello());
  // The 1 ms asked for is raised to the configured minimum of 300, and 2000 ms of waiting leaves
  // ample room for that token to run out.
  auto opened = c->open(SecurityTokenRequestType::Issue, 1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->security_token.revised_lifetime, 300u);
  EXPECT_TRUE(c->closed_by_server(2000));
}

// Each renewal comes 450 ms after the last, halfway through the lifetime of 900. Four rounds take
// at least 1800 ms, twice the first token's lifetime, so the channel survives only if the renewals
// count.
TEST(Channels, RenewedInTimeTheChannelLivesOn) {
  RunningServer server;
  auto c = open_client(server, 900);
  ASSERT_TRUE(c);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(450ms);
    ASSERT_TRUE(c->open(SecurityTokenRequestType::Renew, 900)) << "renewal " << i;
    ASSERT_TRUE(c->call<GetEndpointsResponse>(GetEndpointsRequest{})) << "request " << i;
  }
}

TEST(Channels, ResponsesAboveTheSendBufferComeInChunks) {
  RunningServer server;
  RawClient c(server.port());
  // 8192 is the smallest buffer size used here that the server accepts; a HEL with 4096 is among
  // the refusals below.
  ASSERT_TRUE(c.hello(HelloMessage{0, 8192, 8192, 0, 0, String{}}));
  ASSERT_TRUE(c.open());
  GetEndpointsRequest request;
  request.endpoint_url = std::string(3000, 'u');  // echoed three times in the answer
  // Three copies of a 3000-byte URL make at least 9000 bytes, more than one chunk of 8192 can
  // hold, so read_response has to join several.
  auto endpoints = c.call<GetEndpointsResponse>(request);
  ASSERT_TRUE(endpoints) << endpoints.error().message;
  EXPECT_EQ(endpoints->endpoints[0].endpoint_url, request.endpoint_url);
}

TEST(Channels, ResponseAboveTheClientsMessageSizeIsAFault) {
  RunningServer server;
  RawClient c(server.port());
  // The fourth field limits a whole message to 4000 bytes. The request fits one chunk, but its
  // answer of over 9000 bytes cannot be sent.
  ASSERT_TRUE(c.hello(HelloMessage{0, 8192, 8192, 4000, 0, String{}}));
  ASSERT_TRUE(c.open());
  GetEndpointsRequest request;
  request.endpoint_url = std::string(3000, 'u');
  auto endpoints = c.call<GetEndpointsResponse>(request);
  ASSERT_FALSE(endpoints);
  // call() gets this status from a ServiceFault, which is small enough to pass where the real
  // answer was not.
  EXPECT_EQ(status_of(endpoints.error()), status::BadResponseTooLarge);
}

// With a message limit of 16 bytes not even a ServiceFault fits, so the server falls back on an
// ERR chunk and closes. The OPN answer still goes through under that limit, as the successful
// open() shows.
TEST(Channels, LimitsTooSmallForEvenAFaultEndTheChannelWithAnError) {
  RunningServer server;
  RawClient c(server.port());
  ASSERT_TRUE(c.hello(HelloMessage{0, 8192, 8192, 16, 0, String{}}));
  ASSERT_TRUE(c.open());
  c.send_request(GetEndpointsRequest{});
  EXPECT_EQ(RawClient::error_status(c.read_chunk()), status::BadResponseTooLarge);
  EXPECT_TRUE(c.closed_by_server());
}

TEST(Services, UnsupportedServiceGetsAServiceFault) {
  RunningServer server;
  auto c = session_client(server);
  ASSERT_TRUE(c);
  Writer w;
  encode(w, NodeId(0, 664u));  // a HistoryRead request, not served
  // The default header names no session, although the client has one; the answer must be about the
  // service all the same.
  encode(w, RequestHeader{});
  w.u32(0);
  c->send_bytes(c->chunk_bytes("MSG", 'F', w.bytes(), c->next_request_id()));
  auto response = c->read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->type_id, ServiceFault::binary_encoding_id);
  auto f = decode_from_bytes<ServiceFault>(response->body);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->response_header.service_result, status::BadServiceUnsupported);
}

// ---- Damaged and hostile input ----

// What the server must answer: an ERR with this status and then close, or a ServiceFault.
struct BadInputCase {
  std::string name;
  bool service_fault;  // false: ERR then close
  StatusCode expected;
  std::function<void(RawClient&)> send;  // called with a client connected (and opened if needed)
  // Cases that speak before a channel exists set this to false and get a client that has only
  // connected, with no HEL sent.
  bool needs_channel = true;
  // gtest prints a failing case by its name, not its bytes.
  friend void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<std::uint8_t> body_of(const GetEndpointsRequest& r) { return RawClient::message_body(r); }

std::vector<BadInputCase> bad_input_cases() {
  // The fields are the name, whether a ServiceFault is expected, the status, the sender and, where
  // it is false, `needs_channel`. Each sender breaks one rule and keeps the rest of the message in
  // order, so that the status points to that rule.
  return {
      {"GarbageFirstBytes", false, status::BadTcpMessageTypeInvalid,
       [](RawClient& c) { c.send_bytes({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'}); },
       false},
      {"HelloBuffersBelow8192", false, status::BadTcpInternalError,
       [](RawClient& c) { c.send_bytes(RawClient::hello_bytes(HelloMessage{0, 4096, 4096, 0, 0, {}})); },
       false},
      {"HelloUrlOf5000Bytes", false, status::BadTcpEndpointUrlInvalid,
       [](RawClient& c) {
         // The buffer sizes are acceptable, so only the length of the URL can be the reason.
         c.send_bytes(RawClient::hello_bytes(HelloMessage{0, 65535, 65535, 0, 0, std::string(5000, 'x')}));
       },
       false},
      {"MsgBeforeOpen", false, status::BadTcpSecureChannelUnknown,
       [](RawClient& c) {
         // After the ACK no OPN follows, so the channel and token ids in the next chunk are both
         // still 0.
         c.hello();
         c.send_bytes(c.chunk_bytes("MSG", 'F', body_of(GetEndpointsRequest{}), 1));
       },
       false},
      {"OpenWithUnknownPolicy", false, status::BadSecurityPolicyRejected,
       [](RawClient& c) {
         c.hello();
         c.send_bytes(c.open_bytes(SecurityTokenRequestType::Issue, 60000,
                                   "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"));
       },
       false},
      {"ChunkAboveTheNegotiatedBuffer", false, status::BadTcpMessageTooLarge,
       [](RawClient& c) {
         // default_hello settled on 65535 bytes at most, which a body of 70000 exceeds before the
         // headers are added.
         auto chunk = c.chunk_bytes("MSG", 'C', std::vector<std::uint8_t>(70000, 0), 2);
         c.send_bytes(chunk);
       }},
      {"MessageAboveTheAnnouncedSize", true, status::BadRequestTooLarge,
       [](RawClient& c) {
         // One id for all the chunks makes them parts of a single message; a new id for each would
         // start a new message every time.
         const std::uint32_t id = c.next_request_id();
         for (int i = 0; i < 300; ++i)  // 300 chunks of 60000 bytes exceed 16 MiB
           c.send_bytes(c.chunk_bytes("MSG", 'C', std::vector<std::uint8_t>(60000, 0), id));
       }},
      {"MoreChunksThanAnnounced", true, status::BadRequestTooLarge,
       [](RawClient& c) {
         const std::uint32_t id = c.next_request_id();
         // One more than the 256 chunks the server announced. The bodies are one byte long, so
         // only the count can be at fault, and no chunk is final, so the answer must come before
         // the message ends.
         for (int i = 0; i < 257; ++i) c.send_bytes(c.chunk_bytes("MSG", 'C', {0}, id));
       }},
      {"MsgOnAnUnknownChannel", false, status::BadTcpSecureChannelUnknown,
       [](RawClient& c) {
         // The token stays valid, so only the channel id is wrong; the next case does the reverse.
         c.set_channel(c.channel_id() + 1000, c.token_id());
         c.send_request(GetEndpointsRequest{});
       }},
      {"MsgWithAnUnknownToken", false, status::BadSecureChannelTokenUnknown,
       [](RawClient& c) {
         c.set_channel(c.channel_id(), c.token_id() + 1000);
         c.send_request(GetEndpointsRequest{});
       }},
      {"SequenceNumberGoingBackwards", false, status::BadSequenceNumberInvalid,
       [](RawClient& c) {
         // The OPN has already used number 1 and the next would be 2, so this sends 1 a second
         // time.
         c.set_sequence(1);
         c.send_request(GetEndpointsRequest{});
       }},
      {"BodyEndingEarly", true, status::BadDecodingError,
       [](RawClient& c) {
         auto body = body_of(GetEndpointsRequest{});
         // The body ends with a four-byte count, of which one byte is left. chunk_bytes works out
         // the size after the cut, so the chunk itself is whole and only the decoding of the
         // request fails.
         body.resize(body.size() - 3);
         c.send_bytes(c.chunk_bytes("MSG", 'F', body, c.next_request_id()));
       }},
      {"ArrayCountAboveTheBytesLeft", true, status::BadDecodingError,
       [](RawClient& c) {
         auto body = body_of(GetEndpointsRequest{});
         const std::size_t last = body.size() - 4;  // the profile URI count
         // The count is stored low byte first, so 0x00 followed by 0x10 stands for 0x1000.
         body[last] = 0x00;
         body[last + 1] = 0x10;  // 4096 URIs in 0 bytes
         c.send_bytes(c.chunk_bytes("MSG", 'F', body, c.next_request_id()));
       }},
      {"DeepNestingInAnUnsupportedService", true, status::BadServiceUnsupported,
       [](RawClient& c) {
         Writer w;
         encode(w, NodeId(0, 664u));  // HistoryRead
         encode(w, RequestHeader{});
         // The length is passed because the bytes contain zeros, which would end a C string. 10000
         // rounds of 5 bytes make 50000, so the message still fits one chunk of 65535.
         for (int i = 0; i < 10000; ++i) w.raw("\x98\x01\x00\x00\x00", 5);
         w.u8(0);
         c.send_bytes(c.chunk_bytes("MSG", 'F', w.bytes(), c.next_request_id()));
       }},
      {"HalfAMessageThenSilence", false, status::BadTimeout,
       [](RawClient& c) {
         auto chunk = c.chunk_bytes("MSG", 'F', body_of(GetEndpointsRequest{}), 2);
         // Cut after the chunk was built, so its header still announces the full size. The server
         // waits for the missing half until the 300 ms allowed for a partial message have passed.
         chunk.resize(chunk.size() / 2);
         c.send_bytes(chunk);
       }},
      {"NoHelloInTime", false, status::BadTimeout, [](RawClient&) {}, false},
  };
}

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, IsRefusedWithItsStatusWhileAnotherClientIsServed) {
  RunningServer server;
  const auto& bad = GetParam();
  // A bystander keeps asking for the endpoints on its own connection throughout.
  auto bystander = open_client(server);
  ASSERT_TRUE(bystander);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, calls{0};
  // From here until the join only this thread may use `bystander`, since a RawClient's counters
  // and socket have no lock. Failed calls are counted in `calls` too, so waiting on that number
  // does not hang when the server stops answering.
  std::thread watcher([&] {
    while (!done) {
      if (!bystander->call<GetEndpointsResponse>(GetEndpointsRequest{})) ++failures;
      ++calls;
    }
  });
  // Stops the bystander also when an assertion ends the test early.
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    // Runs on every way out of the test. `join` is declared after `watcher` and so is destroyed
    // first; a std::thread destroyed while still joinable would end the process. After the normal
    // join below, joinable() is false and nothing more happens.
    ~Join() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } join{done, watcher};

  // Gives up without a word after 300 rounds of 10 ms, about 3 seconds, so the expectations at the
  // end must check the count again.
  auto wait_for_calls = [&](int n) {
    for (int i = 0; i < 300 && calls.load() < n; ++i) std::this_thread::sleep_for(10ms);
  };
  // Makes sure that the bystander has completed a call before the bad input is sent.
  wait_for_calls(1);
  std::unique_ptr<RawClient> c = bad.needs_channel ? open_client(server) : std::make_unique<RawClient>(server.port());
  ASSERT_TRUE(c);
  bad.send(*c);
  if (bad.service_fault) {
    // Longer than the default wait, since one of these cases sends millions of bytes before its
    // answer is read.
    auto response = c->read_response(10000);
    ASSERT_TRUE(response) << "no response";
    ASSERT_EQ(response->type_id, ServiceFault::binary_encoding_id);
    auto f = decode_from_bytes<ServiceFault>(response->body);
    ASSERT_TRUE(f);
    // Comparing names rather than numbers makes a failure print readable statuses.
    EXPECT_EQ(status_name(f->response_header.service_result), status_name(bad.expected));
    // The channel stays usable.
    EXPECT_TRUE(c->call<GetEndpointsResponse>(GetEndpointsRequest{}));
  } else {
    // The default wait of 3000 ms is ten times the 300 ms limits of test_config, so the timeout
    // cases have room to answer.
    std::optional<Chunk> chunk = c->read_chunk();
    auto code = RawClient::error_status(chunk);
    ASSERT_TRUE(code) << "no ERR";
    EXPECT_EQ(status_name(*code), status_name(bad.expected));
    EXPECT_TRUE(c->closed_by_server());
  }
  const int before = calls.load();
  // One call may already be under way when `before` is read, so a single further call would prove
  // nothing. The second must have started after the refusal.
  wait_for_calls(before + 2);  // the bystander is still served afterwards
  // Must precede the join, or the watcher would loop on and the join would never return.
  done = true;
  watcher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(calls.load(), before + 2);
}

INSTANTIATE_TEST_SUITE_P(Refusals, BadInput, ::testing::ValuesIn(bad_input_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(BadInput, AClientThatNeverReadsIsDropped) {
  auto config = test_config();
  // A small limit on what may wait for a client, so that the backlog reaches it quickly.
  config.limits.max_queued_bytes = 256 * 1024;
  RunningServer server(config);
  auto c = open_client(server);
  ASSERT_TRUE(c);
  // A small receive buffer makes the kernel hold fewer unread answers on the client's side, so
  // they pile up at the server sooner.
  int small = 4096;
  setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto bystander = open_client(server);
  ASSERT_TRUE(bystander);
  GetEndpointsRequest request;
  request.endpoint_url = std::string(4000, 'u');  // about 12 kB per answer
  bool dropped = false;
  // 2000 answers of about 12 kB come to some 24 MB, far above the 256 KiB limit. Rounds in which
  // the socket has no room count as well, so the loop ends in any case.
  for (int i = 0; i < 2000 && !dropped; ++i) {
    pollfd p{c->fd(), POLLOUT, 0};
    // Asking for room first keeps the loop out of a blocking send while the server takes nothing
    // more.
    if (::poll(&p, 1, 100) <= 0) continue;
    // poll reports these two flags even though only POLLOUT was asked for.
    if (p.revents & (POLLERR | POLLHUP)) dropped = true;
    if (!dropped && !c->send_bytes(c->chunk_bytes("MSG", 'F', RawClient::message_body(request),
                                                   c->next_request_id())))
      dropped = true;
  }
  // The sends may all have succeeded before the drop is noticed; closed_by_server then reads past
  // the answers still buffered until it meets the end.
  EXPECT_TRUE(dropped || c->closed_by_server(3000));
  EXPECT_TRUE(bystander->call<GetEndpointsResponse>(GetEndpointsRequest{}));
}

// ---- The run loop ----

TEST(RunLoop, ClearingTheFlagStopsItMidMessage) {
  // Held by pointer so that the server can be destroyed in the middle of the test.
  auto server = std::make_unique<RunningServer>();
  auto c = open_client(*server);
  ASSERT_TRUE(c);
  auto half = c->chunk_bytes("MSG", 'F', body_of(GetEndpointsRequest{}), 9);
  half.resize(half.size() / 2);
  c->send_bytes(half);
  // Gives the server time to take in the half message, yet stays well below the 300 ms after which
  // it would drop the client by itself.
  std::this_thread::sleep_for(50ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(server->stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  // Stopping ends only the loop; the server object is destroyed here, and after that the client
  // must see its connection closed.
  server.reset();
  EXPECT_TRUE(c->closed_by_server(1000));
}

TEST(RunLoop, ASecondServerOnAPortInUseReturnsNonzero) {
  RunningServer first;
  ASSERT_TRUE(first.listening());
  auto config = test_config();
  config.port = first.port();
  Logger quiet(LogLevel::Fatal, stdout);
  Server second(config, &quiet);
  std::atomic<bool> running{true};
  // Runs on the test's own thread with the flag still set, so it has to return by itself because
  // the port is taken. Nothing here would clear the flag if it entered its loop.
  EXPECT_NE(second.run(running), 0);
}

TEST(RunLoop, ConnectionsBeyondTheLimitAreRefused) {
  auto config = test_config();
  // The two open clients below use up this limit.
  config.limits.max_connections = 2;
  RunningServer server(config);
  auto a = open_client(server);
  auto b = open_client(server);
  ASSERT_TRUE(a && b);
  RawClient third(server.port());
  // The system can complete the TCP connection before the server decides, so the refusal is looked
  // for as a close and not through connected().
  EXPECT_TRUE(third.closed_by_server(2000));
  EXPECT_TRUE(a->call<GetEndpointsResponse>(GetEndpointsRequest{}));
}

}  // namespace
}  // namespace qbx_opcua
