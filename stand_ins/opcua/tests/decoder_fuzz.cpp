// The decoder over arbitrary message bodies. The input is a body as it travels in a MSG chunk
// (the NodeId of a request's encoding, then the request), or, when the id names no request of the
// layer, a Variant. Whatever decodes must encode to bytes that decode again to the same bytes;
// whatever does not must be refused with a decoding status, never by reading out of bounds.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "qbx_opcua/node_structures.hpp"

namespace {

using namespace qbx_opcua;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_refusal(const quarbel::Error& error) {
  const StatusCode code = status_of(error);
  check(code == status::BadDecodingError || code == status::BadEncodingLimitsExceeded);
}

template <class T>
void round_trip(Reader& r) {
  T value{};
  if (auto s = decode(r, value); !s) return check_refusal(s.error());
  const auto bytes = encode_to_bytes(value);
  auto again = decode_from_bytes<T>(bytes);
  check(again.has_value());
  check(encode_to_bytes(*again) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  Reader r(input);
  NodeId id;
  if (decode(r, id) && id.namespace_index == 0 && id.is_numeric() &&
      visit_encoding_id<AllRequestTypes>(id.numeric(),
                                      [&](auto type) { round_trip<decltype(type)>(r); }))
    return 0;
  Reader whole(input);
  round_trip<Variant>(whole);
  return 0;
}
