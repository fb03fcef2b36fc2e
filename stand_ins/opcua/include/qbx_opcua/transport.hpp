// UA TCP framing: the 8-byte message header, HEL, ACK and ERR, and the headers of the secure
// conversation chunks (OPN with its asymmetric security header, MSG and CLO with their token id,
// then the sequence header).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "qbx_opcua/structures.hpp"

namespace qbx_opcua {

inline constexpr std::size_t message_header_size = 8;
// MSG and CLO chunks: header, channel id, token id, sequence number, request id.
inline constexpr std::size_t symmetric_chunk_overhead = message_header_size + 4 + 4 + 8;
inline constexpr std::string_view security_policy_none_uri = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr std::string_view transport_profile_binary_uri =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

// The message type (three letters) and chunk type ('F' final, 'C' continued, 'A' abort).
struct MessageHeader {
  std::array<char, 3> type{};
  char chunk = 'F';
  std::uint32_t size = 0;  // the whole chunk, header included

  bool is(std::string_view t) const { return std::string_view(type.data(), 3) == t; }
};

// Reads the header at the start of `bytes` (at least message_header_size of them).
MessageHeader read_message_header(std::span<const std::uint8_t> bytes);

// Appends a header; the size is patched by finish_chunk().
std::size_t begin_chunk(Writer& w, std::string_view type, char chunk);
void finish_chunk(Writer& w, std::size_t start);

struct HelloMessage {
  std::uint32_t protocol_version = 0;
  std::uint32_t receive_buffer_size = 0;
  std::uint32_t send_buffer_size = 0;
  std::uint32_t max_message_size = 0;  // 0: no limit
  std::uint32_t max_chunk_count = 0;   // 0: no limit
  String endpoint_url;
  static constexpr auto fields() {
    using T = HelloMessage;
    return std::tuple{Field{"protocolVersion", &T::protocol_version},
                      Field{"receiveBufferSize", &T::receive_buffer_size},
                      Field{"sendBufferSize", &T::send_buffer_size},
                      Field{"maxMessageSize", &T::max_message_size},
                      Field{"maxChunkCount", &T::max_chunk_count},
                      Field{"endpointUrl", &T::endpoint_url}};
  }
  bool operator==(const HelloMessage&) const = default;
};

struct AcknowledgeMessage {
  std::uint32_t protocol_version = 0;
  std::uint32_t receive_buffer_size = 0;
  std::uint32_t send_buffer_size = 0;
  std::uint32_t max_message_size = 0;
  std::uint32_t max_chunk_count = 0;
  static constexpr auto fields() {
    using T = AcknowledgeMessage;
    return std::tuple{Field{"protocolVersion", &T::protocol_version},
                      Field{"receiveBufferSize", &T::receive_buffer_size},
                      Field{"sendBufferSize", &T::send_buffer_size},
                      Field{"maxMessageSize", &T::max_message_size},
                      Field{"maxChunkCount", &T::max_chunk_count}};
  }
  bool operator==(const AcknowledgeMessage&) const = default;
};

struct ErrorMessage {
  StatusCode error = status::Good;
  String reason;
  static constexpr auto fields() {
    using T = ErrorMessage;
    return std::tuple{Field{"error", &T::error}, Field{"reason", &T::reason}};
  }
  bool operator==(const ErrorMessage&) const = default;
};

struct AsymmetricSecurityHeader {
  String security_policy_uri;
  ByteString sender_certificate;
  ByteString receiver_certificate_thumbprint;
  static constexpr auto fields() {
    using T = AsymmetricSecurityHeader;
    return std::tuple{Field{"securityPolicyUri", &T::security_policy_uri},
                      Field{"senderCertificate", &T::sender_certificate},
                      Field{"receiverCertificateThumbprint", &T::receiver_certificate_thumbprint}};
  }
  bool operator==(const AsymmetricSecurityHeader&) const = default;
};

struct SequenceHeader {
  std::uint32_t sequence_number = 0;
  std::uint32_t request_id = 0;
  static constexpr auto fields() {
    using T = SequenceHeader;
    return std::tuple{Field{"sequenceNumber", &T::sequence_number},
                      Field{"requestId", &T::request_id}};
  }
  bool operator==(const SequenceHeader&) const = default;
};

// A whole single-chunk message of the given type holding `body` (ACK, ERR, HEL).
template <Structure T>
std::vector<std::uint8_t> frame_message(std::string_view type, const T& body) {
  Writer w;
  const auto start = begin_chunk(w, type, 'F');
  encode(w, body);
  finish_chunk(w, start);
  return std::move(w.bytes());
}

// Sequence numbers climb by one; past 4294966271 (UInt32 max - 1024) the next may wrap to any
// value below 1024.
inline constexpr std::uint32_t sequence_wrap_threshold = 4294966271u;
bool is_next_sequence_number(std::uint32_t last, std::uint32_t next);
std::uint32_t next_sequence_number(std::uint32_t last);

}  // namespace qbx_opcua
