// The OPC UA binary encoding of the built-in types: little-endian integers and IEEE floats,
// Int32-length-prefixed strings and arrays (-1 for null), and the masked forms of NodeId,
// ExpandedNodeId, LocalizedText, Variant, DataValue and DiagnosticInfo.
//
// Decoding never reads past its input and never allocates more than the input can justify:
// every length and count is checked against the bytes left and the limits below. Failures:
// "BadDecodingError" for input that ends early or is malformed, "BadEncodingLimitsExceeded" for
// input beyond the limits (nesting depth, array length, string length).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "qbx_opcua/status.hpp"
#include "qbx_opcua/types.hpp"

namespace qbx_opcua {

// Bounds on what a decoder accepts from a peer.
struct DecodeLimits {
  // Nesting of Variants, DataValues, DiagnosticInfos and structures inside one another.
  std::uint32_t max_depth = 100;
  // Elements of one array (each takes at least one byte and a decoded element some 80 bytes of
  // memory, so this bounds the memory one message can make the decoder allocate).
  std::uint32_t max_array_length = 262144;
  // Bytes of one String, ByteString or XmlElement.
  std::uint32_t max_string_length = 16u << 20;
};

// Appends the encoding of values to a byte buffer.
class Writer {
 public:
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  void raw(const void* data, std::size_t size);
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  // Overwrites four bytes at `offset` (a length field written before its content).
  void patch_u32(std::size_t offset, std::uint32_t v);

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads values from a byte span; the span must outlive the reader.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes, DecodeLimits limits = {})
      : bytes_(bytes), limits_(limits) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }
  const DecodeLimits& limits() const { return limits_; }

  quarbel::Status raw(void* out, std::size_t size);
  quarbel::Status skip(std::size_t size);
  quarbel::Status u8(std::uint8_t& v) { return raw(&v, 1); }
  quarbel::Status u16(std::uint16_t& v);
  quarbel::Status u32(std::uint32_t& v);
  quarbel::Status u64(std::uint64_t& v);

  // Reads an Int32 count of elements that take at least `min_element_size` bytes each: -1 (null)
  // gives 0; other negative counts, counts beyond the bytes left or beyond the array limit fail.
  quarbel::Result<std::size_t> array_count(std::size_t min_element_size = 1, bool* was_null = nullptr);

  // Entering a nested value: fails with BadEncodingLimitsExceeded past limits().max_depth.
  quarbel::Status enter();
  void leave() { --depth_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::uint32_t depth_ = 0;
  DecodeLimits limits_;
};

// Enumerations travel as Int32.
template <class E>
concept WireEnum = std::is_enum_v<E> && std::same_as<std::underlying_type_t<E>, std::int32_t>;

void encode(Writer& w, bool v);
void encode(Writer& w, std::int8_t v);
void encode(Writer& w, std::uint8_t v);
void encode(Writer& w, std::int16_t v);
void encode(Writer& w, std::uint16_t v);
void encode(Writer& w, std::int32_t v);
void encode(Writer& w, std::uint32_t v);
void encode(Writer& w, std::int64_t v);
void encode(Writer& w, std::uint64_t v);
void encode(Writer& w, float v);
void encode(Writer& w, double v);
void encode(Writer& w, const String& v);
void encode(Writer& w, const Guid& v);
void encode(Writer& w, const NodeId& v);
void encode(Writer& w, const ExpandedNodeId& v);
void encode(Writer& w, const QualifiedName& v);
void encode(Writer& w, const LocalizedText& v);
void encode(Writer& w, const ExtensionObject& v);
void encode(Writer& w, const Variant& v);
void encode(Writer& w, const DataValue& v);
void encode(Writer& w, const DiagnosticInfo& v);
template <WireEnum E>
void encode(Writer& w, E v) {
  encode(w, static_cast<std::int32_t>(v));
}

quarbel::Status decode(Reader& r, bool& v);
quarbel::Status decode(Reader& r, std::int8_t& v);
quarbel::Status decode(Reader& r, std::uint8_t& v);
quarbel::Status decode(Reader& r, std::int16_t& v);
quarbel::Status decode(Reader& r, std::uint16_t& v);
quarbel::Status decode(Reader& r, std::int32_t& v);
quarbel::Status decode(Reader& r, std::uint32_t& v);
quarbel::Status decode(Reader& r, std::int64_t& v);
quarbel::Status decode(Reader& r, std::uint64_t& v);
quarbel::Status decode(Reader& r, float& v);
quarbel::Status decode(Reader& r, double& v);
quarbel::Status decode(Reader& r, String& v);
quarbel::Status decode(Reader& r, Guid& v);
quarbel::Status decode(Reader& r, NodeId& v);
quarbel::Status decode(Reader& r, ExpandedNodeId& v);
quarbel::Status decode(Reader& r, QualifiedName& v);
quarbel::Status decode(Reader& r, LocalizedText& v);
quarbel::Status decode(Reader& r, ExtensionObject& v);
quarbel::Status decode(Reader& r, Variant& v);
quarbel::Status decode(Reader& r, DataValue& v);
quarbel::Status decode(Reader& r, DiagnosticInfo& v);
template <WireEnum E>
quarbel::Status decode(Reader& r, E& v) {
  std::int32_t raw = 0;
  auto s = decode(r, raw);
  v = static_cast<E>(raw);
  return s;
}

// Arrays: Int32 length then the elements; a null array (-1) decodes as empty.
template <class T>
void encode(Writer& w, const std::vector<T>& v) {
  encode(w, static_cast<std::int32_t>(v.size()));
  for (const auto& e : v) encode(w, e);
}
template <class T>
quarbel::Status decode(Reader& r, std::vector<T>& v) {
  auto count = r.array_count();
  if (!count) return std::unexpected(count.error());
  v.clear();
  v.resize(*count);
  for (auto& e : v)
    if (auto s = decode(r, e); !s) return s;
  return {};
}

// Encodes one value into a fresh byte vector.
template <class T>
std::vector<std::uint8_t> encode_to_bytes(const T& value) {
  Writer w;
  encode(w, value);
  return std::move(w.bytes());
}

// Decodes one value that must take the whole input.
template <class T>
quarbel::Result<T> decode_from_bytes(std::span<const std::uint8_t> bytes, DecodeLimits limits = {}) {
  Reader r(bytes, limits);
  T value{};
  if (auto s = decode(r, value); !s) return std::unexpected(s.error());
  if (r.remaining() != 0)
    return fault(status::BadDecodingError, std::to_string(r.remaining()) + " bytes after the value");
  return value;
}

}  // namespace qbx_opcua
