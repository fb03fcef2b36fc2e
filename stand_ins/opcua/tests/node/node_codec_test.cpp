// The codecs against node-opcua's own encoders: testkit/opcua_client/codec.js encodes a table of
// values of every built-in type and of every request and response the server knows; each encoding
// must decode here and encode again to the same bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qbx_opcua/node_structures.hpp"
#include "quarbel_testkit/node_client.hpp"

namespace qbx_opcua {
namespace {

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

template <class T>
quarbel::Result<std::string> reencode(const std::vector<std::uint8_t>& bytes) {
  auto value = decode_from_bytes<T>(bytes);
  if (!value) return std::unexpected(value.error());
  return to_hex(encode_to_bytes(*value));
}

// A message: the NodeId of its encoding, then a request or response of the layer.
quarbel::Result<std::string> reencode_message(const std::vector<std::uint8_t>& bytes) {
  Reader r(bytes);
  NodeId type;
  if (auto s = decode(r, type); !s) return std::unexpected(s.error());
  const auto body = std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(r.position()), bytes.end());
  quarbel::Result<std::string> result = quarbel::fail("no structure of the layer has this encoding id");
  auto one = [&](auto t) {
    using T = decltype(t);
    auto value = decode_from_bytes<T>(body);
    if (!value) {
      result = std::unexpected(value.error());
      return;
    }
    Writer w;
    encode_message(w, *value);
    result = to_hex(w.bytes());
  };
  if (type.namespace_index == 0 && type.is_numeric() &&
      !visit_encoding_id<AllRequestTypes>(type.numeric(), one))
    visit_encoding_id<AllResponseTypes>(type.numeric(), one);
  return result;
}

TEST(NodeCodec, EveryEncodingOfTheTableDecodesAndEncodesToTheSameBytes) {
  ASSERT_TRUE(quarbel_testkit::node_client_installed())
      << "node-opcua-client is missing: run scripts/install-deps";
  const auto run = quarbel_testkit::run_node_script("codec.js", {}, 60000);
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timed_out);
  ASSERT_GE(run.steps.size(), 60u) << run.log;
  for (const auto& c : run.steps) {
    const std::string name = c.value("name", "?");
    SCOPED_TRACE(name);
    EXPECT_FALSE(c.contains("error")) << c.dump();
    const std::string kind = c.value("kind", "");
    const std::string hex = c.value("hex", "");
    const auto bytes = from_hex(hex);
    quarbel::Result<std::string> again = quarbel::fail("unknown kind " + kind);
    if (kind == "Variant") again = reencode<Variant>(bytes);
    if (kind == "DataValue") again = reencode<DataValue>(bytes);
    if (kind == "DiagnosticInfo") again = reencode<DiagnosticInfo>(bytes);
    if (kind == "Message") again = reencode_message(bytes);
    if (!again) {
      ADD_FAILURE() << again.error().message;
      continue;
    }
    if (*again == hex) continue;
    // node-opcua writes an ExpandedNodeId in the full numeric form where ours is compact; both
    // are valid, so there the values must agree instead of the bytes.
    ASSERT_EQ(name, "ExpandedNodeId_uri_server") << "ours: " << *again << "\ntheirs: " << hex;
    auto theirs = decode_from_bytes<Variant>(bytes);
    auto ours = decode_from_bytes<Variant>(from_hex(*again));
    ASSERT_TRUE(theirs && ours);
    EXPECT_EQ(*theirs, *ours);
  }
}

}  // namespace
}  // namespace qbx_opcua
