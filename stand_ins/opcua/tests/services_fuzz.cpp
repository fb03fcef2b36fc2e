// The service dispatcher on a live address space, without sockets. The input is a sequence of
// requests, each "<u8 ms to advance the clock> <u16 little-endian length> <message body>"; a
// body that decodes as a request gets the test session's authentication token, so that it
// reaches its service. Between requests the clock advances and the server samples, publishes
// and expires. Every answer, at once or late, must be a response or ServiceFault that decodes
// and encodes to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "test_space.hpp"

namespace {

using namespace qbx_opcua;

void check(bool condition) {
  if (!condition) std::abort();
}

// The answer decodes as the response its NodeId names, and encodes to the same bytes.
void check_answer(const std::vector<std::uint8_t>& body) {
  Reader r(body);
  NodeId type;
  check(decode(r, type).has_value());
  check(type.namespace_index == 0 && type.is_numeric());
  const auto rest = std::span<const std::uint8_t>(body).subspan(r.position());
  const bool known = visit_encoding_id<AllResponseTypes>(type.numeric(), [&](auto t) {
    auto value = decode_from_bytes<decltype(t)>(rest);
    check(value.has_value());
    const auto again = encode_to_bytes(*value);
    check(std::equal(again.begin(), again.end(), rest.begin(), rest.end()));
  });
  check(known);
}

// The body with the session's token in its request header, when it decodes as a request.
std::vector<std::uint8_t> with_token(std::span<const std::uint8_t> body, const NodeId& token) {
  Reader r(body);
  NodeId type;
  std::vector<std::uint8_t> out(body.begin(), body.end());
  if (!decode(r, type) || type.namespace_index != 0 || !type.is_numeric()) return out;
  visit_encoding_id<AllRequestTypes>(type.numeric(), [&](auto request) {
    if (!decode(r, request) || r.remaining() != 0) return;
    request.request_header.authentication_token = token;
    Writer w;
    encode_message(w, request);
    out = std::move(w.bytes());
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = testing::Harness::test_config();
  config.limits.max_publish_requests_per_session = 4;
  config.limits.max_monitored_items = 64;
  config.limits.max_nodes_per_read = 64;
  testing::Harness h(config, 4);
  SteadyMs now = 0;
  std::size_t at = 0;
  std::uint32_t request_id = 0;
  while (at + 3 <= size) {
    now += data[at];
    const std::size_t length = data[at + 1] | (std::size_t{data[at + 2]} << 8);
    at += 3;
    const std::size_t take = std::min(length, size - at);
    const auto body = with_token(std::span<const std::uint8_t>(data + at, take), h.token());
    at += take;
    h.core().tick(now);
    const Answer a = h.core().dispatch(body, testing::Harness::channel_id, ++request_id, "fuzz", now);
    if (!a.body.empty()) check_answer(a.body);
    for (const auto& late : h.late_answers()) check_answer(late);
  }
  h.core().tick(now + 100000);
  for (const auto& late : h.late_answers()) check_answer(late);
  return 0;
}
