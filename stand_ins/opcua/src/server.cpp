/*
 * Runs the network side of the server as a poll loop in the thread that calls run. It opens the
 * listeners, moves bytes between nonblocking sockets and their Connection objects, and drives the
 * timers of connections and core. In each turn the polled clients are read, written and ticked,
 * then finished ones are removed, new ones accepted and the core ticked. A socket that would block
 * is left for a later turn, with unsent bytes waiting in its connection.
 */
#include "qbx_opcua/server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qbx_opcua {
namespace {

// Also bounds how long an idle loop takes to notice that running has been cleared.
constexpr int max_poll_wait_ms = 50;
constexpr std::size_t read_block = 65536;
constexpr std::int64_t drain_ms = 1000;

// Deadlines use the steady clock, so setting the system time neither fires nor delays them.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// IPv6 addresses get brackets, because their own colons would run into the port. Other address
// families give a question mark.
std::string address_text(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return host;
}

}  // namespace

// Owns the socket: erasing a Client from connections_ closes it.
struct Server::Client {
  int fd;
  Connection connection;
  // After a refusal the answer is sent, our side shut down, and what the peer still sends is
  // read and dropped for a moment: closing with unread input would reset the connection and
  // could destroy the answer before the peer reads it.
  bool draining = false;
  std::int64_t drain_until = 0;
  Client(int f, ServerCore& core, std::string peer, std::int64_t now)
      : fd(f), connection(core, std::move(peer), now) {}
  ~Client() { ::close(fd); }
};

// Without a logger from the caller the server makes its own, which must exist before logger_
// refers to it and before the core receives it.
Server::Server(ServerConfig config, Logger* logger)
    : own_logger_(logger ? nullptr : std::make_unique<Logger>()),
      logger_(logger ? *logger : *own_logger_),
      core_(std::move(config), logger_) {}

Server::~Server() {
  // Connections were built on core_, so they go while it is still there.
  connections_.clear();
  for (int fd : listeners_) ::close(fd);
}

// Opens a listener for each address the host resolves to and succeeds if at least one works. A
// repeated call returns at once, so a caller can listen first and then call run, which calls this
// again.
quarbel::Status Server::listen() {
  if (!listeners_.empty()) return {};
  if (auto s = core_.prepare(); !s) return s;
  const ServerConfig& config = core_.config();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(config.port);
  // A null host together with AI_PASSIVE means all local addresses.
  const char* host = config.listen_address.empty() ? nullptr : config.listen_address.c_str();
  if (int rc = getaddrinfo(host, service.c_str(), &hints, &found); rc != 0)
    return fault(status::BadResourceUnavailable,
                 "cannot resolve " + config.listen_address + ": " + gai_strerror(rc));
  std::string last_error = "no address";
  std::uint16_t port = config.port;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps the IPv6 socket from also taking IPv4 traffic, which would make the IPv4 bind on the
    // same port fail.
    if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // With port 0, every further address takes the port the first one got.
    if (port != 0) {
      if (a->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_port = htons(port);
      if (a->ai_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_port = htons(port);
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      // Taken before close, which can overwrite errno.
      last_error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    // Asks for the port really bound, since with port 0 the system picks it.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    listeners_.push_back(fd);
    logger_.log(LogLevel::Info, LogCategory::Network, "Listening on %s", address_text(bound).c_str());
  }
  freeaddrinfo(found);
  if (listeners_.empty())
    return fault(status::BadResourceUnavailable,
                 "cannot listen on " + config.listen_address + ":" + service + ": " + last_error);
  port_ = port;
  return {};
}

void Server::accept_clients(int listener, std::int64_t now) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a connection that went away before it was accepted
    // A client over the limit is still accepted and then closed; left in the backlog, it would
    // keep the listener readable and poll would return at once every turn.
    if (connections_.size() >= core_.limits().max_connections) {
      logger_.log(LogLevel::Warning, LogCategory::Network,
                  "Refusing %s: %zu connections open", address_text(peer).c_str(),
                  connections_.size());
      ::close(fd);
      continue;
    }
    int one = 1;
    // Sends small answers right away instead of holding them back to be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_.push_back(std::make_unique<Client>(fd, core_, address_text(peer), now));
  }
}

void Server::read_client(Client& client, std::int64_t now) {
  std::uint8_t buffer[read_block];
  if (client.draining) {
    // Input is discarded here until the peer closes, the socket fails or run finds the drain time
    // over.
    for (int i = 0; i < 4; ++i) {
      const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      client.connection.close();
      return;
    }
    return;
  }
  // A few blocks per turn, so that one busy client cannot starve the others.
  for (int i = 0; i < 4 && !client.connection.closing() && !client.connection.closed(); ++i) {
    // Zero bytes mean that the peer has closed, so it falls through to close below. Four blocks
    // make at most 256 KiB a turn; poll reports what is left again next time.
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      client.connection.receive(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), now);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // The peer closed or the socket failed: nothing more can be said to it.
    client.connection.close();
    return;
  }
}

// A send may take only part of the output; consume drops that part, and the rest stays queued,
// which makes run ask for POLLOUT. MSG_NOSIGNAL turns a vanished peer into an error instead of a
// SIGPIPE that could end the process.
void Server::write_client(Client& client) {
  while (client.connection.queued_bytes() > 0) {
    const auto out = client.connection.output();
    const ssize_t n = ::send(client.fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      client.connection.consume(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    client.connection.close();  // the peer is gone
    return;
  }
}

// Returns 0 after a requested stop, 1 if no listener could be opened and 2 if poll fails. An
// interrupted poll isn't a failure.
int Server::run(const std::atomic<bool>& running) {
  if (auto s = listen(); !s) {
    logger_.log(LogLevel::Error, LogCategory::Network, "%s", s.error().message.c_str());
    return 1;
  }
  std::vector<pollfd> fds;
  while (running.load(std::memory_order_acquire)) {
    const std::int64_t now = steady_ms();
    std::int64_t deadline = now + max_poll_wait_ms;
    // Sessions, sampling and publishing: the loop waits no longer than the next of them.
    const std::int64_t core_deadline = core_.next_deadline();
    // A negative deadline means that nothing is due.
    if (core_deadline >= 0) deadline = std::min(deadline, core_deadline);
    fds.clear();
    for (int fd : listeners_) fds.push_back(pollfd{fd, POLLIN, 0});
    for (const auto& c : connections_) {
      short events = POLLIN;
      if (c->connection.queued_bytes() > 0) events |= POLLOUT;
      fds.push_back(pollfd{c->fd, events, 0});
      const std::int64_t d = c->connection.next_deadline();
      if (d >= 0) deadline = std::min(deadline, d);
    }
    // A deadline 12 ms ahead waits 12 ms; one already past gives 0, since a negative timeout would
    // make poll wait forever.
    const int wait = static_cast<int>(std::clamp<std::int64_t>(deadline - now, 0, max_poll_wait_ms));
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
      logger_.log(LogLevel::Error, LogCategory::Network, "poll failed: %s", std::strerror(errno));
      return 2;
    }
    const std::int64_t after = steady_ms();
    const std::size_t listener_count = listeners_.size();
    // Entry listener_count + i in fds belongs to connections_[i]. That holds only while
    // connections_ is unchanged, so removal and accepting wait until after this loop.
    const std::size_t polled_clients = fds.size() - listener_count;
    for (std::size_t i = 0; i < polled_clients; ++i) {
      Client& c = *connections_[i];
      const short revents = fds[listener_count + i].revents;
      if (revents & (POLLIN | POLLHUP | POLLERR)) read_client(c, after);
      // Written both before and after the tick, because the tick can queue output of its own.
      if (c.connection.queued_bytes() > 0) write_client(c);
      c.connection.tick(after);
      if (c.connection.queued_bytes() > 0) write_client(c);
      // Our side is shut down only once the queue is empty, so the final answer isn't cut off.
      if (c.connection.closing() && !c.draining && c.connection.queued_bytes() == 0) {
        ::shutdown(c.fd, SHUT_WR);
        c.draining = true;
        c.drain_until = after + drain_ms;
      }
    }
    // A draining client goes after one second even if its peer keeps sending.
    std::erase_if(connections_, [&](const auto& c) {
      return c->connection.closed() || (c->draining && after >= c->drain_until);
    });
    for (std::size_t i = 0; i < listener_count; ++i)
      if (fds[i].revents & POLLIN) accept_clients(listeners_[i], after);
    core_.tick(steady_ms());
    // Late answers of the tick go out now rather than after the next poll.
    for (const auto& c : connections_)
      if (c->connection.queued_bytes() > 0) write_client(*c);
  }
  logger_.log(LogLevel::Info, LogCategory::Server, "Stopped with %zu connections open",
              connections_.size());
  connections_.clear();
  return 0;
}

}  // namespace qbx_opcua
