// The server's configuration and its limits. Every limit is finite; the defaults are the values
// below, and a test may lower the time limits to keep itself short.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qbx_opcua/binary.hpp"

namespace qbx_opcua {

class AccessControl;

// One accepted login: a user name and the crypt(3) hash of its password ("$y$..." yescrypt or
// "$6$..." SHA-512, as mkpasswd writes them). No credential is built in.
struct UserCredential {
  std::string user_name;
  std::string password_hash;
};

struct Limits {
  // UA TCP buffers: what ACK offers, negotiated down to the client's sizes, which must be at
  // least min_buffer_size bytes.
  std::uint32_t receive_buffer_size = 65535;
  std::uint32_t send_buffer_size = 65535;
  std::uint32_t min_buffer_size = 8192;
  // Largest request (sum of its chunk bodies) and most chunks per request, announced in ACK.
  std::uint32_t max_message_size = 16u << 20;
  std::uint32_t max_chunk_count = 256;
  // Longest endpoint URL a HEL may carry.
  std::uint32_t max_endpoint_url_length = 4096;

  std::uint32_t max_connections = 100;  // open TCP connections (one secure channel each)
  std::uint32_t max_sessions = 100;     // sessions of the whole server

  // Revised session timeout and secure-channel token lifetime, in ms.
  double min_session_timeout_ms = 1000;
  double max_session_timeout_ms = 3600000;
  std::uint32_t min_token_lifetime_ms = 1000;
  std::uint32_t max_token_lifetime_ms = 3600000;

  // Time a new connection has to send HEL and open a secure channel, and time an unfinished
  // chunk or multi-chunk request may go without new bytes; the connection is closed after either.
  std::uint32_t handshake_timeout_ms = 10000;
  std::uint32_t partial_message_timeout_ms = 10000;

  // Bytes queued for a client that does not read its responses; beyond it the client is dropped.
  std::uint32_t max_queued_bytes = 4u << 20;

  // Bounds on the decoding of every request (nesting depth, array and string lengths).
  DecodeLimits decode;

  // Operations per request of the node services; more get BadTooManyOperations.
  std::uint32_t max_nodes_per_read = 10000;
  std::uint32_t max_nodes_per_write = 10000;
  std::uint32_t max_nodes_per_browse = 10000;
  std::uint32_t max_nodes_per_translate = 10000;
  std::uint32_t max_nodes_per_method_call = 10000;
  std::uint32_t max_monitored_items_per_call = 10000;  // also subscription ids per request
  // References one Browse result carries at most, whatever the client asks; the rest follow
  // through a continuation point. Continuation points a session may hold at once.
  std::uint32_t max_references_per_node = 1000;
  std::uint32_t max_browse_continuation_points = 10;

  // Subscriptions. Requested intervals are revised to at least the lower limits (ms).
  double min_publishing_interval_ms = 50;
  double max_publishing_interval_ms = 3600000;
  double min_sampling_interval_ms = 50;
  double max_sampling_interval_ms = 3600000;
  std::uint32_t max_keep_alive_count = 10000;
  std::uint32_t max_lifetime_count = 300000;
  std::uint32_t max_notifications_per_publish = 10000;  // also when the client asks for none
  std::uint32_t max_queue_size = 1000;                  // per monitored item
  std::uint32_t max_subscriptions_per_session = 100;
  std::uint32_t max_monitored_items = 100000;           // of the whole server
  // Publish requests queued per session (more get BadTooManyPublishRequests) and notification
  // messages kept per subscription for Republish.
  std::uint32_t max_publish_requests_per_session = 20;
  std::uint32_t max_retransmission_queue = 20;
};

struct ServerConfig {
  // Address to listen on ("127.0.0.1", "::", "0.0.0.0", a host name) and TCP port (0: any).
  std::string listen_address = "0.0.0.0";
  std::uint16_t port = 4840;

  // The application description answered by discovery.
  std::string application_uri = "urn:quarbel:opcua:server";
  std::string product_uri = "urn:quarbel:opcua";
  std::string application_name = "Quarbel OPC UA server";

  // The server certificate and its RSA private key, PEM files. When either is empty the server
  // makes a self-signed RSA 2048 certificate at start, its subjectAltName the application URI.
  std::string certificate_file;
  std::string private_key_file;

  // Anonymous sessions are accepted unless this is false.
  bool allow_anonymous = true;
  // Logins of the default policy; while the list is not empty, discovery offers the UserName
  // token policy (passwords encrypted with the server certificate's key, Basic256Sha256).
  std::vector<UserCredential> credentials;

  // The policy asked at session activation; nullptr: the default policy over allow_anonymous
  // and credentials.
  std::shared_ptr<AccessControl> access_control;

  Limits limits;
};

}  // namespace qbx_opcua
