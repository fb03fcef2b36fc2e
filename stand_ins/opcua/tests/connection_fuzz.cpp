// A connection without a socket, fed arbitrary byte streams: the handshake, channel and session
// state machines must answer or refuse every stream without reading out of bounds, keep their
// queued output within the configured bound and end every stream closed or still consistent.
//
// Input: byte 0 picks the size of the pieces the stream is cut into (1 to 256 bytes), byte 1 the
// milliseconds that pass between pieces; the rest is the stream as a client would send it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "qbx_opcua/connection.hpp"

namespace {

using namespace qbx_opcua;

void check(bool condition) {
  if (!condition) std::abort();
}

ServerConfig fuzz_config() {
  ServerConfig c;
  c.limits.max_queued_bytes = 1u << 20;
  c.limits.min_session_timeout_ms = 10;
  c.limits.min_token_lifetime_ms = 10;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static Logger quiet(LogLevel::Fatal, stderr);
  ServerCore core(fuzz_config(), quiet);
  Connection connection(core, "fuzz", 0);
  const std::size_t piece = std::size_t{data[0]} + 1;
  const SteadyMs step = data[1];
  const std::span<const std::uint8_t> stream(data + 2, size - 2);
  SteadyMs now = 0;
  for (std::size_t at = 0; at < stream.size() && !connection.closed(); at += piece) {
    connection.receive(stream.subspan(at, std::min(piece, stream.size() - at)), now);
    // The queue may exceed its bound by at most the answer that crossed it before the drop.
    check(connection.closed() || connection.queued_bytes() <= core.limits().max_queued_bytes);
    connection.consume(connection.queued_bytes());
    now += step;
    connection.tick(now);
    core.expire_sessions(now);
  }
  connection.tick(now + 3600000);
  check(connection.closing() || connection.closed() || connection.next_deadline() >= 0);
  return 0;
}
