// One UA TCP connection and its secure channel (SecurityPolicy None), without a socket: bytes
// the peer sent go in through receive(), bytes to send come out of output(). The server loop
// feeds it from a socket; tests and fuzz targets feed it directly.
//
// Protocol faults are answered as the protocol asks: an ERR message naming the status, after
// which the connection closes (HEL faults, unknown channel or token, a sequence number out of
// order, a chunk above the negotiated buffer), or a ServiceFault on the request's id (a request
// that cannot be decoded, above the announced size or chunk count, or of an unsupported service).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qbx_opcua/core.hpp"
#include "qbx_opcua/transport.hpp"

namespace qbx_opcua {

class Connection : public ResponseChannel {
 public:
  Connection(ServerCore& core, std::string peer_address, SteadyMs now);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A late answer (a Publish that waited) to send on this channel.
  void deliver(std::uint32_t request_id, const RequestHeader& request,
               const std::vector<std::uint8_t>& body, bool is_fault) override;

  // Takes bytes the peer sent and answers every complete chunk among them.
  void receive(std::span<const std::uint8_t> bytes, SteadyMs now);
  // Checks the connection's time limits: handshake, partial message, token lifetime.
  void tick(SteadyMs now);

  // Bytes waiting to be sent; consume() drops the first n after they were sent.
  std::span<const std::uint8_t> output() const {
    return std::span<const std::uint8_t>(out_).subspan(out_sent_);
  }
  void consume(std::size_t n);
  std::size_t queued_bytes() const { return out_.size() - out_sent_; }

  // After an ERR or CLO: send what is queued, then close. closed(): close now.
  bool closing() const { return closing_; }
  bool closed() const { return closed_; }
  // The socket went away: nothing more is sent or received.
  void close() { closed_ = true; }
  // When tick() next needs to run (or -1 for no deadline).
  SteadyMs next_deadline() const;

  std::uint32_t channel_id() const { return channel_id_; }
  const std::string& peer_address() const { return peer_; }

 private:
  struct Token {
    std::uint32_t id = 0;
    SteadyMs expires = 0;
  };

  void process_chunk(const MessageHeader& header, std::span<const std::uint8_t> chunk, SteadyMs now);
  void process_hello(std::span<const std::uint8_t> body);
  void process_open(const MessageHeader& header, std::span<const std::uint8_t> chunk, SteadyMs now);
  void process_symmetric(const MessageHeader& header, std::span<const std::uint8_t> chunk,
                         SteadyMs now);
  void dispatch(std::uint32_t request_id, std::span<const std::uint8_t> body, SteadyMs now);
  bool check_sequence(std::uint32_t sequence_number);

  // Answers with ERR and closes.
  void send_error(StatusCode code, const std::string& reason);
  // Sends a response as MSG chunks on request_id, or a ServiceFault when it exceeds the
  // client's limits.
  void send_response(std::uint32_t request_id, const std::vector<std::uint8_t>& body,
                     const RequestHeader& request, bool is_fault = false);
  void send_fault(std::uint32_t request_id, const RequestHeader& request, StatusCode code);
  void queue(const std::vector<std::uint8_t>& bytes);

  ServerCore& core_;
  std::string peer_;
  SteadyMs opened_at_;

  enum class State { AwaitHello, AwaitOpen, Open } state_ = State::AwaitHello;
  std::vector<std::uint8_t> in_;
  SteadyMs partial_since_ = -1;  // the last bytes of an incomplete chunk or request came then

  // Negotiated in HEL/ACK.
  std::uint32_t receive_buffer_ = 0;
  std::uint32_t send_buffer_ = 0;
  std::uint32_t peer_max_message_ = 0;  // 0: no limit
  std::uint32_t peer_max_chunks_ = 0;

  std::uint32_t channel_id_ = 0;
  Token current_;
  Token previous_;  // valid until the client uses the current one or it expires
  std::uint32_t send_token_ = 0;
  bool have_sequence_ = false;
  std::uint32_t last_sequence_ = 0;
  std::uint32_t send_sequence_ = 0;

  // The request whose chunks are being gathered.
  std::vector<std::uint8_t> request_;
  std::uint32_t request_id_ = 0;
  std::uint32_t request_chunks_ = 0;
  bool dropping_ = false;  // its chunks are dropped after a BadRequestTooLarge

  std::vector<std::uint8_t> out_;
  std::size_t out_sent_ = 0;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace qbx_opcua
