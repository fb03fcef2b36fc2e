/*
 * Runs the server side of one OPC UA binary connection as a state machine that works on buffers
 * and leaves socket I/O to its owner. Bytes given to receive() are cut into chunks: a Hello must
 * come first, then an OPN that opens the channel, then MSG chunks that are joined into requests
 * for ServerCore. Answers, immediate or later through deliver(), are chunked into out_, which
 * consume() drains. Protocol errors queue an ERR and set closing_; unread output or an expired
 * token sets closed_. Timeouts take effect only when tick() is called.
 */
#include "qbx_opcua/connection.hpp"

#include <algorithm>

namespace qbx_opcua {
namespace {

bool is_known_type(const MessageHeader& h) {
  return h.is("HEL") || h.is("OPN") || h.is("MSG") || h.is("CLO");
}

bool is_chunk_type(char c) { return c == 'F' || c == 'C' || c == 'A'; }

// A negative time stands for no deadline and must not win the minimum: earliest(-1, 500) gives
// 500, and two negatives stay negative.
SteadyMs earliest(SteadyMs a, SteadyMs b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

}  // namespace

Connection::Connection(ServerCore& core, std::string peer_address, SteadyMs now)
    : core_(core), peer_(std::move(peer_address)), opened_at_(now) {}

// attach() gave the core a raw pointer to this object, so it has to be withdrawn here. Channel id
// 0 means that no channel was opened and nothing was attached.
Connection::~Connection() {
  if (channel_id_ != 0) core_.detach(channel_id_);
}

void Connection::receive(std::span<const std::uint8_t> bytes, SteadyMs now) {
  if (closing_ || closed_) return;
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  std::size_t pos = 0;
  while (!closing_ && !closed_ && in_.size() - pos >= message_header_size) {
    // The view points into in_, which must therefore stay unchanged during the loop; consumed
    // bytes are only counted in pos and erased once at the end.
    const auto chunk = std::span<const std::uint8_t>(in_).subspan(pos);
    const MessageHeader header = read_message_header(chunk);
    if (!is_known_type(header) || !is_chunk_type(header.chunk))
      return send_error(status::BadTcpMessageTypeInvalid, "unknown message or chunk type");
    // A smaller size would move pos by too little, and a size of 0 would keep the loop on the same
    // chunk for ever.
    if (header.size < message_header_size)
      return send_error(status::BadTcpMessageTypeInvalid, "message size below its header");
    const std::uint32_t limit =
        state_ == State::AwaitHello ? core_.limits().receive_buffer_size : receive_buffer_;
    if (header.size > limit)
      return send_error(status::BadTcpMessageTooLarge,
                        "chunk of " + std::to_string(header.size) + " bytes above the buffer of " +
                            std::to_string(limit));
    // The size was already checked from the header alone, so an oversized chunk is refused without
    // waiting for its body.
    if (chunk.size() < header.size) break;
    process_chunk(header, chunk.first(header.size), now);
    pos += header.size;
  }
  // With nothing left over and no request half assembled or being dropped, the partial-message
  // timer is switched off with -1; otherwise it restarts at now.
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(std::min(pos, in_.size())));
  // The time limit runs from the last bytes of an unfinished chunk or request.
  partial_since_ = in_.empty() && request_chunks_ == 0 && !dropping_ ? -1 : now;
}

void Connection::process_chunk(const MessageHeader& header, std::span<const std::uint8_t> chunk,
                               SteadyMs now) {
  if (state_ == State::AwaitHello) {
    if (!header.is("HEL")) return send_error(status::BadTcpMessageTypeInvalid, "expected HEL");
    return process_hello(chunk.subspan(message_header_size));
  }
  if (header.is("HEL")) return send_error(status::BadTcpMessageTypeInvalid, "a second HEL");
  if (header.is("OPN")) return process_open(header, chunk, now);
  if (state_ != State::Open)
    return send_error(status::BadTcpSecureChannelUnknown, "no secure channel is open");
  process_symmetric(header, chunk, now);
}

void Connection::process_hello(std::span<const std::uint8_t> body) {
  const Limits& limits = core_.limits();
  auto hello = decode_from_bytes<HelloMessage>(body, limits.decode);
  if (!hello) return send_error(status_of(hello.error()), hello.error().message);
  if (hello->endpoint_url && hello->endpoint_url->size() > limits.max_endpoint_url_length)
    return send_error(status::BadTcpEndpointUrlInvalid,
                      "endpoint URL longer than " + std::to_string(limits.max_endpoint_url_length) +
                          " bytes");
  if (hello->receive_buffer_size < limits.min_buffer_size ||
      hello->send_buffer_size < limits.min_buffer_size)
    return send_error(status::BadTcpInternalError,
                      "buffers below " + std::to_string(limits.min_buffer_size) + " bytes");
  // Each direction takes the smaller of the sender's and the receiver's buffer, hence the crossed
  // names: a client sending with 8192 to a server receiving with 65536 makes receive_buffer_ 8192.
  receive_buffer_ = std::min(limits.receive_buffer_size, hello->send_buffer_size);
  send_buffer_ = std::min(limits.send_buffer_size, hello->receive_buffer_size);
  peer_max_message_ = hello->max_message_size;
  peer_max_chunks_ = hello->max_chunk_count;
  // Version 0 is the only one: a client asking a higher version is answered with it.
  AcknowledgeMessage ack{0, receive_buffer_, send_buffer_, limits.max_message_size,
                         limits.max_chunk_count};
  queue(frame_message("ACK", ack));
  state_ = State::AwaitOpen;
  core_.logger().log(LogLevel::Debug, LogCategory::Network, "Connection from %s: buffers %u/%u",
                     peer_.c_str(), receive_buffer_, send_buffer_);
}

// One sequence runs over OPN, MSG and CLO chunks alike. The first number is accepted whatever it
// is, and later ones must follow last_sequence_. On false the ERR is already queued, so callers
// just return.
bool Connection::check_sequence(std::uint32_t sequence_number) {
  if (have_sequence_ && !is_next_sequence_number(last_sequence_, sequence_number)) {
    send_error(status::BadSequenceNumberInvalid,
               "sequence number " + std::to_string(sequence_number) + " after " +
                   std::to_string(last_sequence_));
    return false;
  }
  have_sequence_ = true;
  last_sequence_ = sequence_number;
  return true;
}

void Connection::process_open(const MessageHeader& header, std::span<const std::uint8_t> chunk,
                              SteadyMs now) {
  const Limits& limits = core_.limits();
  Reader r(chunk.subspan(message_header_size), limits.decode);
  std::uint32_t channel_id = 0;
  AsymmetricSecurityHeader security;
  SequenceHeader sequence;
  if (auto s = r.u32(channel_id); !s) return send_error(status_of(s.error()), s.error().message);
  if (auto s = decode(r, security); !s) return send_error(status_of(s.error()), s.error().message);
  // Tested before the sequence header is decoded, since under another policy the bytes from there
  // on would be encrypted and could not be read as plain fields.
  if (security.security_policy_uri != String{std::string(security_policy_none_uri)})
    return send_error(status::BadSecurityPolicyRejected, "only SecurityPolicy None is offered");
  if (auto s = decode(r, sequence); !s) return send_error(status_of(s.error()), s.error().message);
  if (header.chunk != 'F')
    return send_error(status::BadTcpMessageTypeInvalid, "OPN must be one final chunk");
  if (!check_sequence(sequence.sequence_number)) return;

  NodeId type;
  if (auto s = decode(r, type); !s) return send_error(status_of(s.error()), s.error().message);
  if (type != NodeId(0, OpenSecureChannelRequest::binary_encoding_id))
    return send_error(status::BadTcpMessageTypeInvalid, "OPN without an OpenSecureChannelRequest");
  OpenSecureChannelRequest request;
  if (auto s = decode(r, request); !s) return send_error(status_of(s.error()), s.error().message);

  const bool renew = request.request_type == SecurityTokenRequestType::Renew;
  if (request.request_type != SecurityTokenRequestType::Issue && !renew)
    return send_error(status::BadRequestTypeInvalid, "unknown token request type");
  // Issue is valid only before the channel is open, Renew only while it is. In state Open an issue
  // gives false != true and is refused.
  if (renew != (state_ == State::Open))
    return send_error(status::BadRequestTypeInvalid,
                      renew ? "renewal of a channel not yet issued" : "second issue on a channel");
  if (renew && channel_id != channel_id_)
    return send_error(status::BadTcpSecureChannelUnknown, "renewal of another channel");
  if (request.security_mode != MessageSecurityMode::None)
    return send_error(status::BadSecurityModeRejected, "only security mode None is offered");

  const std::uint32_t lifetime = std::clamp(request.requested_lifetime, limits.min_token_lifetime_ms,
                                            limits.max_token_lifetime_ms);
  if (!renew) {
    // Attaching lets the core find this connection by its channel id when an answer becomes ready
    // later.
    channel_id_ = core_.new_channel_id();
    core_.attach(channel_id_, this);
    state_ = State::Open;
    current_ = Token{core_.new_token_id(), now + lifetime};
    send_token_ = current_.id;
    core_.logger().log(LogLevel::Info, LogCategory::SecureChannel,
                       "Channel %u opened for %s, token lifetime %u ms", channel_id_,
                       peer_.c_str(), lifetime);
  } else {
    // The old token stays valid until it expires, because the client may still have chunks on the
    // way under it. send_token_ is left alone, so answers keep the old token until the client uses
    // the new one or tick() retires the old.
    previous_ = current_;
    current_ = Token{core_.new_token_id(), now + lifetime};
    core_.logger().log(LogLevel::Debug, LogCategory::SecureChannel, "Channel %u renewed, token %u",
                       channel_id_, current_.id);
  }

  OpenSecureChannelResponse response;
  response.response_header = ServerCore::response_header(request.request_header, status::Good);
  response.server_protocol_version = 0;
  response.security_token = ChannelSecurityToken{channel_id_, current_.id, utc_now(), lifetime};
  response.server_nonce = ByteString{""};
  Writer w;
  const auto start = begin_chunk(w, "OPN", 'F');
  w.u32(channel_id_);
  encode(w, AsymmetricSecurityHeader{std::string(security_policy_none_uri), {}, {}});
  send_sequence_ = next_sequence_number(send_sequence_);
  encode(w, SequenceHeader{send_sequence_, sequence.request_id});
  encode_message(w, response);
  finish_chunk(w, start);
  queue(w.bytes());
}

void Connection::process_symmetric(const MessageHeader& header, std::span<const std::uint8_t> chunk,
                                   SteadyMs now) {
  Reader r(chunk.subspan(message_header_size), core_.limits().decode);
  std::uint32_t channel_id = 0, token_id = 0;
  SequenceHeader sequence;
  if (auto s = r.u32(channel_id); !s) return send_error(status_of(s.error()), s.error().message);
  if (channel_id != channel_id_)
    return send_error(status::BadTcpSecureChannelUnknown,
                      "unknown secure channel " + std::to_string(channel_id));
  if (auto s = r.u32(token_id); !s) return send_error(status_of(s.error()), s.error().message);
  // The first chunk under the new token retires the old one even if it has not expired; a later
  // chunk with the old id is refused.
  if (token_id == current_.id) {
    previous_ = Token{};  // the client has taken up the new token
    send_token_ = current_.id;
  } else if (previous_.id == 0 || token_id != previous_.id || now >= previous_.expires) {
    return send_error(status::BadSecureChannelTokenUnknown,
                      "unknown security token " + std::to_string(token_id));
  }
  if (auto s = decode(r, sequence); !s) return send_error(status_of(s.error()), s.error().message);
  if (!check_sequence(sequence.sequence_number)) return;

  if (header.is("CLO")) {
    core_.logger().log(LogLevel::Info, LogCategory::SecureChannel, "Channel %u closed by the client",
                       channel_id_);
    closing_ = true;
    return;
  }

  const auto body = chunk.subspan(message_header_size + r.position());
  if (request_chunks_ > 0 && sequence.request_id != request_id_) {
    request_.clear();  // a new request abandons the unfinished one
    request_chunks_ = 0;
    dropping_ = false;
  }
  if (header.chunk == 'A') {
    request_.clear();
    request_chunks_ = 0;
    dropping_ = false;
    return;
  }
  // Counting goes on while dropping_ is set, so that request_chunks_ stays above 0 and a chunk
  // with another request id is still recognised as a new request.
  request_id_ = sequence.request_id;
  ++request_chunks_;
  if (dropping_) {
    if (header.chunk == 'F') {
      dropping_ = false;
      request_chunks_ = 0;
    }
    return;
  }
  const Limits& limits = core_.limits();
  // Tested before the body is copied: with a limit of 100, 90 bytes held and 20 arriving, 110 is
  // refused. The fault goes out at once with an empty request header, as the real one has not been
  // decoded; if more chunks are due, dropping_ swallows them up to the final one.
  if (request_.size() + body.size() > limits.max_message_size ||
      request_chunks_ > limits.max_chunk_count) {
    request_.clear();
    dropping_ = header.chunk != 'F';
    if (!dropping_) request_chunks_ = 0;
    return send_fault(sequence.request_id, RequestHeader{}, status::BadRequestTooLarge);
  }
  request_.insert(request_.end(), body.begin(), body.end());
  if (header.chunk == 'C') return;
  std::vector<std::uint8_t> message;
  message.swap(request_);
  request_chunks_ = 0;
  dispatch(sequence.request_id, message, now);
}

void Connection::dispatch(std::uint32_t request_id, std::span<const std::uint8_t> body,
                          SteadyMs now) {
  // An empty body means the core has kept the request, as with a Publish that has to wait; its
  // answer comes later through deliver().
  Answer answer = core_.dispatch(body, channel_id_, request_id, peer_, now);
  if (!answer.body.empty()) send_response(request_id, answer.body, answer.request_header, answer.is_fault);
}

void Connection::deliver(std::uint32_t request_id, const RequestHeader& request,
                         const std::vector<std::uint8_t>& body, bool is_fault) {
  if (closing_ || closed_) return;
  send_response(request_id, body, request, is_fault);
}

void Connection::send_response(std::uint32_t request_id, const std::vector<std::uint8_t>& body,
                               const RequestHeader& request, bool is_fault) {
  // Room for body bytes in one chunk. send_buffer_ must be larger than the overhead, or the
  // division below has no usable divisor; this rests on the configured buffer limits.
  const std::size_t payload = send_buffer_ - symmetric_chunk_overhead;
  // Rounds up, with one chunk even for an empty body: 250 bytes at a payload of 100 give (250 +
  // 99) / 100 = 3.
  const std::size_t chunks = std::max<std::size_t>(1, (body.size() + payload - 1) / payload);
  if ((peer_max_message_ != 0 && body.size() > peer_max_message_) ||
      (peer_max_chunks_ != 0 && chunks > peer_max_chunks_)) {
    core_.logger().log(LogLevel::Warning, LogCategory::SecureChannel,
                       "Channel %u: a response of %zu bytes exceeds the client's limits",
                       channel_id_, body.size());
    // Even the fault may not fit limits that small: then the channel cannot answer at all.
    if (is_fault) return send_error(status::BadResponseTooLarge, "the client's limits admit no answer");
    // Comes back into send_response with is_fault set, so if the fault is too large as well, the
    // branch above ends the recursion with an ERR.
    return send_fault(request_id, request, status::BadResponseTooLarge);
  }
  Writer w;
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t from = i * payload;
    const std::size_t size = std::min(payload, body.size() - from);
    const auto start = begin_chunk(w, "MSG", i + 1 == chunks ? 'F' : 'C');
    w.u32(channel_id_);
    w.u32(send_token_);
    send_sequence_ = next_sequence_number(send_sequence_);
    w.u32(send_sequence_);
    w.u32(request_id);
    w.raw(body.data() + from, size);
    finish_chunk(w, start);
  }
  queue(w.bytes());
}

void Connection::send_fault(std::uint32_t request_id, const RequestHeader& request, StatusCode code) {
  core_.logger().log(LogLevel::Info, LogCategory::SecureChannel, "Channel %u: request %u refused: %s",
                     channel_id_, request_id, status_name(code).c_str());
  Writer w;
  encode_message(w, ServiceFault{ServerCore::response_header(request, code)});
  send_response(request_id, w.bytes(), request, true);
}

// Ends the whole connection, whereas send_fault refuses one request. closing_ leaves the ERR in
// out_ to be sent.
void Connection::send_error(StatusCode code, const std::string& reason) {
  core_.logger().log(LogLevel::Info, LogCategory::Network, "Connection %s refused: %s (%s)",
                     peer_.c_str(), status_name(code).c_str(), reason.c_str());
  queue(frame_message("ERR", ErrorMessage{code, reason}));
  closing_ = true;
}

void Connection::queue(const std::vector<std::uint8_t>& bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  if (queued_bytes() > core_.limits().max_queued_bytes) {
    core_.logger().log(LogLevel::Warning, LogCategory::Network,
                       "Connection %s dropped: %zu bytes queued and not read", peer_.c_str(),
                       queued_bytes());
    closed_ = true;
  }
}

void Connection::consume(std::size_t n) {
  out_sent_ = std::min(out_.size(), out_sent_ + n);
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  } else if (out_sent_ > (1u << 20)) {
    // Shifting the rest down after every partial write would be costly, so it waits until more
    // than 1048576 sent bytes have gathered: of 3000000 bytes with 1100000 sent, 1900000 remain
    // and counting restarts at 0.
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_sent_));
    out_sent_ = 0;
  }
}

void Connection::tick(SteadyMs now) {
  if (closing_ || closed_) return;
  const Limits& limits = core_.limits();
  if (state_ != State::Open && now - opened_at_ >= limits.handshake_timeout_ms)
    return send_error(status::BadTimeout, "no secure channel opened in time");
  if (partial_since_ >= 0 && now - partial_since_ >= limits.partial_message_timeout_ms)
    return send_error(status::BadTimeout, "message not completed in time");
  // Only a renewal moves this deadline, traffic does not. The connection is closed directly, with
  // no ERR queued.
  if (state_ == State::Open && now >= current_.expires) {
    core_.logger().log(LogLevel::Info, LogCategory::SecureChannel,
                       "Channel %u closed: its security token expired", channel_id_);
    closed_ = true;
    return;
  }
  // The client did not take up the new token before the old one ran out, so answers switch to it
  // here.
  if (previous_.id != 0 && now >= previous_.expires) {
    previous_ = Token{};
    send_token_ = current_.id;
  }
}

// Gives the earliest time at which tick() would act, or -1 for none. The conditions mirror those
// in tick() and have to change with them, or a timeout would be acted on late.
SteadyMs Connection::next_deadline() const {
  if (closing_ || closed_) return -1;
  const Limits& limits = core_.limits();
  SteadyMs next = -1;
  if (state_ != State::Open) next = opened_at_ + limits.handshake_timeout_ms;
  if (partial_since_ >= 0) next = earliest(next, partial_since_ + limits.partial_message_timeout_ms);
  if (state_ == State::Open) next = earliest(next, current_.expires);
  if (previous_.id != 0) next = earliest(next, previous_.expires);
  return next;
}

}  // namespace qbx_opcua
