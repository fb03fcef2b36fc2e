// The OPC UA server: listens on the configured address, runs every connection on one thread
// under poll() with non-blocking IPv4/IPv6 sockets, and keeps the time limits of connections,
// channels and sessions.
//
// Lifetime: construct, optionally listen() to learn the port, run() until the caller clears its
// running flag, destroy. Destruction closes every socket and frees every connection and session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "qbx_opcua/config.hpp"
#include "qbx_opcua/connection.hpp"
#include "qbx_opcua/core.hpp"
#include "qbx_opcua/log.hpp"

namespace qbx_opcua {

class Server {
 public:
  // `logger` must outlive the server; by default the server logs on standard output.
  explicit Server(ServerConfig config, Logger* logger = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on every address the listen address resolves to; idempotent. Fails
  // (BadResourceUnavailable) when no address can be bound, for example a port in use.
  quarbel::Status listen();
  // The bound port (the configured one, or the one the system chose for port 0); 0 before
  // listen().
  std::uint16_t port() const { return port_; }

  // Serves until `running` reads false, checking it at least every 50 ms, also while requests
  // are in flight. Returns 0 after a stop through the flag, nonzero when it cannot listen or
  // polling fails. Call from one thread.
  int run(const std::atomic<bool>& running);

  ServerCore& core() { return core_; }
  // The nodes to publish; add them before run() or from the server's own thread.
  AddressSpace& address_space() { return core_.address_space(); }
  std::size_t connection_count() const { return connections_.size(); }

 private:
  struct Client;
  void accept_clients(int listener, std::int64_t now);
  void read_client(Client& client, std::int64_t now);
  void write_client(Client& client);

  std::unique_ptr<Logger> own_logger_;
  Logger& logger_;
  ServerCore core_;
  std::vector<int> listeners_;
  std::vector<std::unique_ptr<Client>> connections_;
  std::uint16_t port_ = 0;
};

}  // namespace qbx_opcua
