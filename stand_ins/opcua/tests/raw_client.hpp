// A raw-socket UA TCP client for the tests: it writes HEL, OPN, MSG and CLO chunks by hand
// (SecurityPolicy None), so that tests can send both well-formed and damaged messages and read
// the server's answers chunk by chunk.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qbx_opcua/structures.hpp"
#include "qbx_opcua/transport.hpp"

namespace qbx_opcua::testing {

// `header` is decoded from the first bytes of `bytes`, and read_chunk hands a chunk out only when
// `bytes` is exactly `header.size` long.
struct Chunk {
  MessageHeader header;
  std::vector<std::uint8_t> bytes;  // the whole chunk, header included
};

// The calls follow the protocol's order: construct, hello(), open(), then requests. open() stores
// the channel and token ids that each later chunk carries, and the counters for sequence numbers,
// request ids and handles run on through the whole connection. Nothing is locked, so one client
// belongs to one thread at a time.
class RawClient {
 public:
  // Nothing is thrown when the connection fails: the result is kept for connected(), and the
  // destructor still closes the descriptor.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor; a copy would close it a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send_bytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return, where SIGPIPE would end the whole test process.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next chunk, or nullopt when the server closed the connection or `timeout_ms` passed.
  std::optional<Chunk> read_chunk(int timeout_ms = 3000) {
    // Two reads are needed because the length of the rest is known only from the header.
    std::vector<std::uint8_t> head(message_header_size);
    if (!read_exact(head, 0, timeout_ms)) return std::nullopt;
    Chunk c;
    c.header = read_message_header(head);
    // The size counts the header too, so a smaller value cannot be right, and the upper bound of
    // 16777216 bytes stops a wild value before the resize allocates it.
    if (c.header.size < message_header_size || c.header.size > (1u << 24)) return std::nullopt;
    c.bytes = head;
    c.bytes.resize(c.header.size);
    // This read gets its own time limit, so the whole call can last up to twice `timeout_ms`.
    if (!read_exact(c.bytes, message_header_size, timeout_ms)) return std::nullopt;
    return c;
  }

  // True when the server closes the connection within `timeout_ms` (any data before is skipped).
  bool closed_by_server(int timeout_ms = 3000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::uint8_t buffer[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting in slices of 50 ms lets the loop look at the deadline again, which it can overrun
      // by one slice at most.
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed.
      if (n <= 0) return true;
    }
    return false;
  }

  static std::vector<std::uint8_t> hello_bytes(HelloMessage hello) { return frame_message("HEL", hello); }
  // The two zeros are the largest message size and chunk count, where zero sets no limit.
  static HelloMessage default_hello() {
    return HelloMessage{0, 65535, 65535, 0, 0, String{"opc.tcp://127.0.0.1:4840"}};
  }

  // HEL, then the ACK (nullopt when the answer is not an ACK).
  std::optional<AcknowledgeMessage> hello(HelloMessage h = default_hello()) {
    // An ERR, a timeout and a failed send all give nullopt; a test that needs the ERR's status
    // sends hello_bytes itself and calls read_chunk.
    if (!send_bytes(hello_bytes(h))) return std::nullopt;
    auto c = read_chunk();
    if (!c || !c->header.is("ACK")) return std::nullopt;
    auto ack = decode_from_bytes<AcknowledgeMessage>(body_of(*c));
    if (!ack) return std::nullopt;
    return *ack;
  }

  // Building the bytes already uses up a handle, a sequence number and a request id, so they
  // should be sent in the order they were built. `policy` can be changed to ask for one the server
  // does not offer.
  std::vector<std::uint8_t> open_bytes(SecurityTokenRequestType type, std::uint32_t lifetime_ms,
                                       std::string policy = std::string(security_policy_none_uri)) {
    OpenSecureChannelRequest request;
    request.request_header.request_handle = next_handle_++;
    request.request_type = type;
    request.security_mode = MessageSecurityMode::None;
    request.client_nonce = ByteString{""};
    request.requested_lifetime = lifetime_ms;
    Writer w;
    const auto start = begin_chunk(w, "OPN", 'F');
    // Still 0 for the first Issue; a Renew carries the id that open() stored.
    w.u32(channel_id_);
    // With policy None there is neither a certificate nor a thumbprint to send, so both stay
    // empty.
    encode(w, AsymmetricSecurityHeader{policy, {}, {}});
    encode(w, SequenceHeader{next_sequence(), next_request_id_++});
    encode_message(w, request);
    finish_chunk(w, start);
    return std::move(w.bytes());
  }

  // OPN Issue or Renew; on success takes up the channel and token it gives.
  std::optional<OpenSecureChannelResponse> open(
      SecurityTokenRequestType type = SecurityTokenRequestType::Issue,
      std::uint32_t lifetime_ms = 600000) {
    if (!send_bytes(open_bytes(type, lifetime_ms))) return std::nullopt;
    auto c = read_chunk();
    if (!c || !c->header.is("OPN")) return std::nullopt;
    Reader r(std::span<const std::uint8_t>(c->bytes).subspan(message_header_size));
    std::uint32_t channel = 0;
    AsymmetricSecurityHeader security;
    SequenceHeader sequence;
    NodeId type_id;
    OpenSecureChannelResponse response;
    // The fields are read in wire order, each starting where the one before ended, so the chain
    // must stop at the first failure.
    if (!r.u32(channel) || !decode(r, security) || !decode(r, sequence) || !decode(r, type_id) ||
        !decode(r, response))
      return std::nullopt;
    // Stored only after the whole answer has decoded: a failed renewal leaves the former channel
    // and token in use.
    channel_id_ = response.security_token.channel_id;
    token_id_ = response.security_token.token_id;
    return response;
  }

  // One symmetric chunk (MSG or CLO) carrying `body`.
  std::vector<std::uint8_t> chunk_bytes(std::string_view type, char chunk,
                                        const std::vector<std::uint8_t>& body,
                                        std::uint32_t request_id) {
    // `chunk` is 'F' for the last chunk of a message and 'C' for one with more to follow. The
    // caller gives the request id because all chunks of one message share it, while each chunk
    // takes a new sequence number.
    Writer w;
    const auto start = begin_chunk(w, type, chunk);
    w.u32(channel_id_);
    w.u32(token_id_);
    w.u32(next_sequence());
    w.u32(request_id);
    w.raw(body.data(), body.size());
    finish_chunk(w, start);
    return std::move(w.bytes());
  }

  template <EncodedStructure T>
  static std::vector<std::uint8_t> message_body(const T& request) {
    Writer w;
    encode_message(w, request);
    return std::move(w.bytes());
  }

  // Sends one request as a single MSG chunk and returns the request id it used.
  template <EncodedStructure T>
  std::uint32_t send_request(T request) {
    // `request` is a copy, so the caller's object stays as it was; whatever it held in these three
    // header fields is overwritten.
    request.request_header.request_handle = next_handle_++;
    request.request_header.authentication_token = authentication_token;
    request.request_header.timeout_hint = 10000;
    const std::uint32_t id = next_request_id_++;
    // The id is returned whether or not the send succeeded; a lost connection shows at the next
    // read.
    send_bytes(chunk_bytes("MSG", 'F', message_body(request), id));
    return id;
  }

  // The body of the next response message (its chunks joined), with the type id read off.
  struct Response {
    std::uint32_t request_id = 0;
    std::uint32_t type_id = 0;
    std::vector<std::uint8_t> body;  // after the type id
  };
  std::optional<Response> read_response(int timeout_ms = 3000) {
    Response response;
    std::vector<std::uint8_t> joined;
    for (;;) {
      auto c = read_chunk(timeout_ms);
      if (!c || !c->header.is("MSG")) {
        // Keeps what came in place of a MSG, such as an ERR for error_status, or nullopt after a
        // timeout or close.
        last_chunk = c;
        return std::nullopt;
      }
      Reader r(std::span<const std::uint8_t>(c->bytes).subspan(message_header_size));
      std::uint32_t channel = 0, token = 0;
      SequenceHeader sequence;
      if (!r.u32(channel) || !r.u32(token) || !decode(r, sequence)) return std::nullopt;
      response.request_id = sequence.request_id;
      // Each chunk repeats the channel, token, sequence number and request id, four bytes each, so
      // 16 bytes after the message header are dropped before joining.
      joined.insert(joined.end(), c->bytes.begin() + message_header_size + r.position(), c->bytes.end());
      if (c->header.chunk == 'F') break;
    }
    // The type id stands only at the start of the whole message, so it is decoded after the
    // joining.
    Reader r(joined);
    NodeId type;
    if (!decode(r, type) || !type.is_numeric()) return std::nullopt;
    response.type_id = type.numeric();
    response.body.assign(joined.begin() + r.position(), joined.end());
    return response;
  }

  // Sends a request and decodes its answer as `Reply`; a ServiceFault gives its status instead.
  template <EncodedStructure Reply, EncodedStructure T>
  quarbel::Result<Reply> call(T request) {
    // The next response is taken as the answer without comparing request ids, so no other request
    // may be outstanding. A value means only that a `Reply` arrived: its own service_result can
    // still be bad, and callers check it.
    send_request(std::move(request));
    auto response = read_response();
    if (!response) return fault(status::BadCommunicationError, "no response");
    if (response->type_id == ServiceFault::binary_encoding_id) {
      auto f = decode_from_bytes<ServiceFault>(response->body);
      if (!f) return std::unexpected(f.error());
      return fault(f->response_header.service_result, "ServiceFault");
    }
    if (response->type_id != Reply::binary_encoding_id)
      return fault(status::BadUnexpectedError, "unexpected response type");
    auto reply = decode_from_bytes<Reply>(response->body);
    if (!reply) return std::unexpected(reply.error());
    return *reply;
  }

  // A view into `c.bytes`, valid only as long as the chunk. For MSG and OPN it still begins with
  // the channel fields.
  static std::span<const std::uint8_t> body_of(const Chunk& c) {
    return std::span<const std::uint8_t>(c.bytes).subspan(message_header_size);
  }

  // The status of an ERR chunk, or nullopt for any other chunk.
  static std::optional<StatusCode> error_status(const std::optional<Chunk>& c) {
    if (!c || !c->header.is("ERR")) return std::nullopt;
    auto e = decode_from_bytes<ErrorMessage>(body_of(*c));
    if (!e) return std::nullopt;
    return e->error;
  }

  std::uint32_t next_sequence() { return sequence_++; }
  // Lets a test repeat or skip sequence numbers.
  void set_sequence(std::uint32_t next) { sequence_ = next; }
  std::uint32_t channel_id() const { return channel_id_; }
  std::uint32_t token_id() const { return token_id_; }
  // Changes only what later chunks will carry; the server is told nothing.
  void set_channel(std::uint32_t channel, std::uint32_t token) {
    channel_id_ = channel;
    token_id_ = token;
  }
  std::uint32_t next_request_id() { return next_request_id_++; }

  // Set by the caller after CreateSession; send_request copies it into each request.
  NodeId authentication_token;
  std::optional<Chunk> last_chunk;

 private:
  // Fills `into` from index `from` up to its size, under one deadline for all the pieces, so a
  // slow trickle of bytes cannot stretch the wait.
  bool read_exact(std::vector<std::uint8_t>& into, std::size_t from, int timeout_ms) {
    std::size_t got = from;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got < into.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      const ssize_t n = ::recv(fd_, into.data() + got, into.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::uint32_t channel_id_ = 0;
  std::uint32_t token_id_ = 0;
  std::uint32_t sequence_ = 1;
  std::uint32_t next_request_id_ = 1;
  std::uint32_t next_handle_ = 1;
};

// A client on `port` with an open secure channel, or null.
inline std::unique_ptr<RawClient> open_raw_client(std::uint16_t port, std::uint32_t lifetime = 600000) {
  auto c = std::make_unique<RawClient>(port);
  // The order matters: HEL must be acknowledged before OPN is sent, and the chain stops at the
  // first step that fails.
  if (!c->connected() || !c->hello() || !c->open(SecurityTokenRequestType::Issue, lifetime)) return nullptr;
  return c;
}

// A client on `port` with an activated anonymous session, or null.
inline std::unique_ptr<RawClient> raw_session_client(std::uint16_t port, double timeout = 60000) {
  auto c = open_raw_client(port);
  if (!c) return nullptr;
  CreateSessionRequest create;
  create.endpoint_url = "opc.tcp://127.0.0.1";
  create.session_name = "test";
  create.client_nonce = ByteString{std::string(32, '\x01')};
  create.requested_session_timeout = timeout;
  auto created = c->call<CreateSessionResponse>(create);
  // The first test catches a missing answer or a ServiceFault, the second a refusal inside a
  // normal response.
  if (!created || created->response_header.service_result != status::Good) return nullptr;
  // Must come before the next call, since send_request puts this token into the request that names
  // the session to activate.
  c->authentication_token = created->authentication_token;
  ActivateSessionRequest activate;
  activate.user_identity_token = make_extension(AnonymousIdentityToken{"anonymous"});
  auto activated = c->call<ActivateSessionResponse>(activate);
  if (!activated || activated->response_header.service_result != status::Good) return nullptr;
  return c;
}

}  // namespace qbx_opcua::testing
