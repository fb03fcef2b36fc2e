/*
 * Translates values to and from the OPC UA binary encoding. Writer appends little-endian bytes to
 * a growing buffer, and the encode overloads report no errors. Reader moves a position through its
 * bytes, and each decode overload stops at the first fault and returns it, possibly with its
 * output half filled. Lengths and array counts from the input are checked against the reader's
 * limits and the bytes left before memory is reserved for them. Nested guards the types that can
 * contain each other, so that the input cannot drive the recursion deeper than the limit.
 */
#include "qbx_opcua/binary.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace qbx_opcua {
namespace {

quarbel::Status truncated(std::size_t wanted, std::size_t left) {
  return fault(status::BadDecodingError, "the value needs " + std::to_string(wanted) +
                                             " bytes and " + std::to_string(left) + " are left");
}

// Keeps the reader's nesting depth for one nested value.
class Nested {
 public:
  // Claims a level on construction. The caller must test status() before it decodes, since the
  // constructor cannot return the failure.
  explicit Nested(Reader& r) : r_(r), status_(r.enter()) {}
  ~Nested() {
    // A refused enter() did not raise the depth, so only a successful one is undone.
    if (status_) r_.leave();
  }
  // A copy would call leave() a second time for the same level.
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;
  const quarbel::Status& status() const { return status_; }

 private:
  Reader& r_;
  quarbel::Status status_;
};

// Evaluates the expression once and returns its fault from the enclosing function. The do-while
// makes it a single statement, so it can stand under an if or for without braces.
#define QBX_TRY(expr)                  \
  do {                                 \
    if (auto s_ = (expr); !s_) return s_; \
  } while (0)

// Null and empty strings differ on the wire only by the length, -1 or 0.
quarbel::Status decode_octets(Reader& r, std::optional<std::string>& v) {
  std::int32_t length = 0;
  QBX_TRY(decode(r, length));
  // Null is told apart before the general test for negative lengths; any other negative value is a
  // fault.
  if (length == -1) {
    v.reset();
    return {};
  }
  if (length < 0) return fault(status::BadDecodingError, "negative length " + std::to_string(length));
  // The cast keeps the value, as negative lengths have been turned away above.
  if (static_cast<std::uint32_t>(length) > r.limits().max_string_length)
    return fault(status::BadEncodingLimitsExceeded,
                 "string length " + std::to_string(length) + " exceeds the limit " +
                     std::to_string(r.limits().max_string_length));
  // Checked before the string is allocated, so a length of 1000 with 10 bytes left fails without
  // reserving anything.
  if (static_cast<std::size_t>(length) > r.remaining())
    return fault(status::BadDecodingError, "string length " + std::to_string(length) +
                                               " exceeds the " + std::to_string(r.remaining()) +
                                               " bytes left");
  // Filled as a local first, so v keeps its former value if the read fails.
  std::string s(static_cast<std::size_t>(length), '\0');
  QBX_TRY(r.raw(s.data(), s.size()));
  v = std::move(s);
  return {};
}

// For strings that are not null: an empty one becomes four zero bytes. Null is written by encode
// for String.
void encode_octets(Writer& w, std::string_view s) {
  w.u32(static_cast<std::uint32_t>(s.size()));
  w.raw(s.data(), s.size());
}

// The NodeId body after its encoding byte (shared by NodeId and ExpandedNodeId).
quarbel::Status decode_node_body(Reader& r, std::uint8_t form, NodeId& v) {
  // The first three forms hold numeric ids in growing widths. The bytes 00 55 give namespace 0 and
  // id 85; 01 02 10 27 give namespace 2 and id 0x2710, which is 10000.
  switch (form) {
    case 0x00: {
      std::uint8_t id = 0;
      QBX_TRY(r.u8(id));
      v = NodeId(0, std::uint32_t{id});
      return {};
    }
    case 0x01: {
      std::uint8_t ns = 0;
      std::uint16_t id = 0;
      QBX_TRY(r.u8(ns));
      QBX_TRY(r.u16(id));
      v = NodeId(ns, std::uint32_t{id});
      return {};
    }
    case 0x02: {
      std::uint16_t ns = 0;
      std::uint32_t id = 0;
      QBX_TRY(r.u16(ns));
      QBX_TRY(r.u32(id));
      v = NodeId(ns, id);
      return {};
    }
    // Strings and opaque ids share one layout and differ only in the type stored. A null
    // identifier becomes an empty one, so encoding it again writes length 0 instead of -1.
    case 0x03:
    case 0x05: {
      std::uint16_t ns = 0;
      String id;
      QBX_TRY(r.u16(ns));
      QBX_TRY(decode_octets(r, id));
      if (form == 0x03)
        v = NodeId(ns, id.value_or(std::string{}));
      else
        v = NodeId(ns, Opaque{id.value_or(std::string{})});
      return {};
    }
    case 0x04: {
      std::uint16_t ns = 0;
      Guid id;
      QBX_TRY(r.u16(ns));
      QBX_TRY(decode(r, id));
      v = NodeId(ns, id);
      return {};
    }
    // A plain NodeId passes its whole byte, so the two ExpandedNodeId flags end up here as a
    // fault. The ExpandedNodeId decoder strips them first.
    default:
      return fault(status::BadDecodingError, "NodeId encoding " + std::to_string(form));
  }
}

// The encoding byte of a NodeId (without the ExpandedNodeId flags), then its body.
void encode_node(Writer& w, const NodeId& v, std::uint8_t flags) {
  const std::uint16_t ns = v.namespace_index;
  // The cases follow the order of the alternatives in the identifier: numeric, string, Guid,
  // opaque.
  switch (v.identifier.index()) {
    case 0: {
      const std::uint32_t id = v.numeric();
      // Picks the shortest form that holds both numbers. In namespace 0, id 85 takes two bytes and
      // id 864 takes four, 01 00 60 03; a namespace above 255 needs the seven-byte form. The flags
      // can be added with OR because the form uses only the low bits.
      if (ns == 0 && id <= 0xFF) {
        w.u8(0x00 | flags);
        w.u8(static_cast<std::uint8_t>(id));
      } else if (ns <= 0xFF && id <= 0xFFFF) {
        w.u8(0x01 | flags);
        w.u8(static_cast<std::uint8_t>(ns));
        w.u16(static_cast<std::uint16_t>(id));
      } else {
        w.u8(0x02 | flags);
        w.u16(ns);
        w.u32(id);
      }
      return;
    }
    case 1:
      w.u8(0x03 | flags);
      w.u16(ns);
      encode_octets(w, std::get<1>(v.identifier));
      return;
    case 2:
      w.u8(0x04 | flags);
      w.u16(ns);
      encode(w, std::get<2>(v.identifier));
      return;
    default:
      w.u8(0x05 | flags);
      w.u16(ns);
      encode_octets(w, std::get<3>(v.identifier).bytes);
      return;
  }
}

// One element of a Variant of the given type.
quarbel::Status decode_element(Reader& r, BuiltinType type, Variant::Value& out) {
  auto as = [&]<std::size_t I>() -> quarbel::Status {
    auto& slot = out.emplace<I>();
    // DataValue, Variant and DiagnosticInfo are held in a box, so the value is decoded into a
    // local and then moved in. Their own decoders count the nesting depth.
    if constexpr (I == 23 || I == 24 || I == 25) {
      using Inner = std::remove_reference_t<decltype(*slot)>;
      Inner inner{};
      QBX_TRY(decode(r, inner));
      slot = std::move(inner);
      return {};
    } else {
      return decode(r, slot);
    }
  };
  switch (type) {
// Turns the type known at run time into the template argument that selects the alternative, with
// one case for each number from 1 to 25.
#define QBX_CASE(n) \
  case static_cast<BuiltinType>(n): return as.template operator()<n>();
    QBX_CASE(1) QBX_CASE(2) QBX_CASE(3) QBX_CASE(4) QBX_CASE(5) QBX_CASE(6) QBX_CASE(7)
    QBX_CASE(8) QBX_CASE(9) QBX_CASE(10) QBX_CASE(11) QBX_CASE(12) QBX_CASE(13) QBX_CASE(14)
    QBX_CASE(15) QBX_CASE(16) QBX_CASE(17) QBX_CASE(18) QBX_CASE(19) QBX_CASE(20) QBX_CASE(21)
    QBX_CASE(22) QBX_CASE(23) QBX_CASE(24) QBX_CASE(25)
#undef QBX_CASE
    default:
      return fault(status::BadDecodingError,
                   "Variant type " + std::to_string(static_cast<int>(type)));
  }
}

void encode_element(Writer& w, const Variant::Value& value) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // An element without a value adds no bytes at all.
        if constexpr (std::is_same_v<E, std::monostate>) {
        } else if constexpr (std::is_same_v<E, Box<DataValue>> || std::is_same_v<E, Box<Variant>> ||
                             std::is_same_v<E, Box<DiagnosticInfo>>) {
          // An empty box is written as a default value instead of being left out, because the
          // array length already sent counts this element.
          if (e)
            encode(w, *e);
          else
            encode(w, typename std::remove_reference_t<decltype(*e)>{});
        } else {
          encode(w, e);
        }
      },
      value);
}

}  // namespace

void Writer::raw(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
}
void Writer::u16(std::uint16_t v) {
  u8(static_cast<std::uint8_t>(v));
  u8(static_cast<std::uint8_t>(v >> 8));
}
// Shifting out the low byte first gives little-endian output on any host: 0x12345678 becomes 78 56
// 34 12.
void Writer::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Writer::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes that must already have been written; it does not extend the buffer or
// check the offset.
void Writer::patch_u32(std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

quarbel::Status Reader::raw(void* out, std::size_t size) {
  // Compares with the bytes left instead of adding to the position, so a huge size cannot wrap
  // around. On failure the position stays where it was.
  if (size > remaining()) return truncated(size, remaining());
  // The test for zero matters because memcpy must not be given a null pointer, even for no bytes.
  if (size) std::memcpy(out, bytes_.data() + pos_, size);
  pos_ += size;
  return {};
}
quarbel::Status Reader::skip(std::size_t size) {
  if (size > remaining()) return truncated(size, remaining());
  pos_ += size;
  return {};
}
quarbel::Status Reader::u16(std::uint16_t& v) {
  std::uint8_t b[2];
  QBX_TRY(raw(b, 2));
  v = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  return {};
}
quarbel::Status Reader::u32(std::uint32_t& v) {
  std::uint8_t b[4];
  QBX_TRY(raw(b, 4));
  v = 0;
  // Starts from the last byte, which is the most significant: 60 03 00 00 becomes 0x360, or 864.
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
  return {};
}
quarbel::Status Reader::u64(std::uint64_t& v) {
  std::uint8_t b[8];
  QBX_TRY(raw(b, 8));
  v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return {};
}
// Reads an array length and returns the number of elements to expect. Null and empty arrays both
// give 0, and only was_null tells them apart. The caller passes the fewest bytes that one element
// can take.
quarbel::Result<std::size_t> Reader::array_count(std::size_t min_element_size, bool* was_null) {
  std::uint32_t raw_count = 0;
  // Written out without QBX_TRY, because the function returns a Result and has to wrap the error.
  if (auto s = u32(raw_count); !s) return std::unexpected(s.error());
  const auto count = static_cast<std::int32_t>(raw_count);
  if (was_null) *was_null = count == -1;
  if (count == -1) return std::size_t{0};
  if (count < 0) return fault(status::BadDecodingError, "negative array length " + std::to_string(count));
  if (raw_count > limits_.max_array_length)
    return fault(status::BadEncodingLimitsExceeded,
                 "array length " + std::to_string(count) + " exceeds the limit " +
                     std::to_string(limits_.max_array_length));
  // Stops a count that the input cannot fill before the caller reserves room: 1000 elements of at
  // least 4 bytes need 4000 bytes. The product is taken in 64 bits so that it does not wrap at 32.
  if (std::uint64_t{raw_count} * min_element_size > remaining())
    return fault(status::BadDecodingError, "array length " + std::to_string(count) +
                                               " exceeds the " + std::to_string(remaining()) +
                                               " bytes left");
  return std::size_t{raw_count};
}
// Each success must be paired with one leave(), which Nested takes care of. With a limit of 2, two
// levels can be open and the third is refused.
quarbel::Status Reader::enter() {
  if (depth_ >= limits_.max_depth)
    return fault(status::BadEncodingLimitsExceeded,
                 "nesting deeper than " + std::to_string(limits_.max_depth) + " levels");
  ++depth_;
  return {};
}

void encode(Writer& w, bool v) { w.u8(v ? 1 : 0); }
void encode(Writer& w, std::int8_t v) { w.u8(static_cast<std::uint8_t>(v)); }
void encode(Writer& w, std::uint8_t v) { w.u8(v); }
void encode(Writer& w, std::int16_t v) { w.u16(static_cast<std::uint16_t>(v)); }
void encode(Writer& w, std::uint16_t v) { w.u16(v); }
void encode(Writer& w, std::int32_t v) { w.u32(static_cast<std::uint32_t>(v)); }
void encode(Writer& w, std::uint32_t v) { w.u32(v); }
void encode(Writer& w, std::int64_t v) { w.u64(static_cast<std::uint64_t>(v)); }
void encode(Writer& w, std::uint64_t v) { w.u64(v); }
void encode(Writer& w, float v) { w.u32(std::bit_cast<std::uint32_t>(v)); }
void encode(Writer& w, double v) { w.u64(std::bit_cast<std::uint64_t>(v)); }
void encode(Writer& w, const String& v) {
  if (!v)
    w.u32(0xFFFFFFFFu);
  else
    encode_octets(w, *v);
}
void encode(Writer& w, const Guid& v) {
  // The first three parts are little-endian numbers, while the last eight bytes are copied as they
  // stand.
  w.u32(v.data1);
  w.u16(v.data2);
  w.u16(v.data3);
  w.raw(v.data4.data(), v.data4.size());
}
void encode(Writer& w, const NodeId& v) { encode_node(w, v, 0); }
void encode(Writer& w, const ExpandedNodeId& v) {
  // Both flags share the first byte with the NodeId form, so they must be known before the node is
  // written. A server index of 0 is left out, and the decoder restores it as 0.
  const std::uint8_t flags = (v.namespace_uri ? 0x80 : 0) | (v.server_index ? 0x40 : 0);
  encode_node(w, v.node_id, flags);
  if (v.namespace_uri) encode(w, v.namespace_uri);
  if (v.server_index) w.u32(v.server_index);
}
void encode(Writer& w, const QualifiedName& v) {
  w.u16(v.namespace_index);
  encode(w, v.name);
}
void encode(Writer& w, const LocalizedText& v) {
  // The mask tells null from empty: a null part is left out, an empty one is sent with length 0.
  w.u8((v.locale ? 0x01 : 0) | (v.text ? 0x02 : 0));
  if (v.locale) encode(w, v.locale);
  if (v.text) encode(w, v.text);
}
void encode(Writer& w, const ExtensionObject& v) {
  encode(w, v.type_id);
  w.u8(static_cast<std::uint8_t>(v.encoding));
  // With no body even the length is omitted, and the decoder relies on the encoding byte to know
  // this.
  if (v.encoding != ExtensionObject::Encoding::None) encode_octets(w, v.body);
}
void encode(Writer& w, const Variant& v) {
  // A scalar without its element has no value to carry: it travels as the null Variant.
  if (v.is_null() || (!v.is_array && v.elements.empty())) {
    w.u8(0);
    return;
  }
  // The type must match the alternative held by every element, since the elements choose their own
  // format below.
  std::uint8_t mask = static_cast<std::uint8_t>(v.type);
  // Bit 0x80 marks an array and 0x40 dimensions, so a matrix of Int32, type 6, starts with 0xC6.
  if (v.is_array) mask |= 0x80;
  if (v.is_array && !v.dimensions.empty()) mask |= 0x40;
  w.u8(mask);
  if (!v.is_array) {
    encode_element(w, v.elements.front());
    return;
  }
  // A null array must come with no elements, because the loop below writes whatever is there, even
  // after a length of -1.
  w.u32(v.null_array ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v.elements.size()));
  for (const auto& e : v.elements) encode_element(w, e);
  // Scalars have returned by now, so this test agrees with the one that set 0x40.
  if (!v.dimensions.empty()) encode(w, v.dimensions);
}
void encode(Writer& w, const DataValue& v) {
  std::uint8_t mask = 0;
  if (v.value) mask |= 0x01;
  if (v.status) mask |= 0x02;
  if (v.source_timestamp) mask |= 0x04;
  if (v.server_timestamp) mask |= 0x08;
  if (v.source_picoseconds) mask |= 0x10;
  if (v.server_picoseconds) mask |= 0x20;
  w.u8(mask);
  if (v.value) encode(w, *v.value);
  if (v.status) w.u32(*v.status);
  if (v.source_timestamp) encode(w, *v.source_timestamp);
  // The fields do not follow the order of the mask bits: the source picoseconds, bit 0x10, come
  // before the server timestamp, bit 0x08. The decoder reads them in this same order.
  if (v.source_picoseconds) w.u16(*v.source_picoseconds);
  if (v.server_timestamp) encode(w, *v.server_timestamp);
  if (v.server_picoseconds) w.u16(*v.server_picoseconds);
}
void encode(Writer& w, const DiagnosticInfo& v) {
  std::uint8_t mask = 0;
  if (v.symbolic_id) mask |= 0x01;
  if (v.namespace_uri) mask |= 0x02;
  if (v.localized_text) mask |= 0x04;
  if (v.locale) mask |= 0x08;
  if (v.additional_info) mask |= 0x10;
  if (v.inner_status_code) mask |= 0x20;
  if (v.inner_diagnostic_info) mask |= 0x40;
  w.u8(mask);
  if (v.symbolic_id) encode(w, *v.symbolic_id);
  if (v.namespace_uri) encode(w, *v.namespace_uri);
  // The locale goes before the text although its mask bit is the higher one; the decoder must
  // match.
  if (v.locale) encode(w, *v.locale);
  if (v.localized_text) encode(w, *v.localized_text);
  if (v.additional_info) encode(w, v.additional_info);
  if (v.inner_status_code) w.u32(*v.inner_status_code);
  // Writes the inner record in full, so a chain of them is encoded by recursion.
  if (v.inner_diagnostic_info) encode(w, *v.inner_diagnostic_info);
}

quarbel::Status decode(Reader& r, bool& v) {
  std::uint8_t b = 0;
  QBX_TRY(r.u8(b));
  v = b != 0;  // any nonzero byte is true
  return {};
}
// Signed integers and floats are the bits of the unsigned integer of their width.
template <class T, class U>
quarbel::Status decode_bits(Reader& r, T& v, quarbel::Status (Reader::*read)(U&)) {
  // U is deduced from the Reader method passed in. bit_cast compiles only for types of equal size,
  // so a method of the wrong width is caught at build time.
  U u = 0;
  QBX_TRY((r.*read)(u));
  v = std::bit_cast<T>(u);
  return {};
}
quarbel::Status decode(Reader& r, std::int8_t& v) { return decode_bits(r, v, &Reader::u8); }
quarbel::Status decode(Reader& r, std::uint8_t& v) { return r.u8(v); }
quarbel::Status decode(Reader& r, std::int16_t& v) { return decode_bits(r, v, &Reader::u16); }
quarbel::Status decode(Reader& r, std::uint16_t& v) { return r.u16(v); }
quarbel::Status decode(Reader& r, std::int32_t& v) { return decode_bits(r, v, &Reader::u32); }
quarbel::Status decode(Reader& r, std::uint32_t& v) { return r.u32(v); }
quarbel::Status decode(Reader& r, std::int64_t& v) { return decode_bits(r, v, &Reader::u64); }
quarbel::Status decode(Reader& r, std::uint64_t& v) { return r.u64(v); }
quarbel::Status decode(Reader& r, float& v) { return decode_bits(r, v, &Reader::u32); }
quarbel::Status decode(Reader& r, double& v) { return decode_bits(r, v, &Reader::u64); }
quarbel::Status decode(Reader& r, String& v) { return decode_octets(r, v); }
quarbel::Status decode(Reader& r, Guid& v) {
  QBX_TRY(r.u32(v.data1));
  QBX_TRY(r.u16(v.data2));
  QBX_TRY(r.u16(v.data3));
  return r.raw(v.data4.data(), v.data4.size());
}
quarbel::Status decode(Reader& r, NodeId& v) {
  std::uint8_t form = 0;
  QBX_TRY(r.u8(form));
  return decode_node_body(r, form, v);
}
quarbel::Status decode(Reader& r, ExpandedNodeId& v) {
  std::uint8_t form = 0;
  QBX_TRY(r.u8(form));
  // The mask removes the flags 0x80 and 0x40 and leaves the form that a plain NodeId would have.
  QBX_TRY(decode_node_body(r, form & 0x3F, v.node_id));
  // Both optional parts are cleared first, so a reused object does not keep values from an earlier
  // decode.
  v.namespace_uri.reset();
  v.server_index = 0;
  if (form & 0x80) {
    QBX_TRY(decode(r, v.namespace_uri));
    if (!v.namespace_uri) v.namespace_uri.emplace();  // the flag says a URI is present
  }
  if (form & 0x40) QBX_TRY(r.u32(v.server_index));
  return {};
}
quarbel::Status decode(Reader& r, QualifiedName& v) {
  QBX_TRY(r.u16(v.namespace_index));
  return decode(r, v.name);
}
quarbel::Status decode(Reader& r, LocalizedText& v) {
  std::uint8_t mask = 0;
  QBX_TRY(r.u8(mask));
  // An unknown bit is a fault, because the reader could not tell which further bytes belong to it.
  if (mask & ~0x03u) return fault(status::BadDecodingError, "LocalizedText mask " + std::to_string(mask));
  v = {};
  if (mask & 0x01) {
    QBX_TRY(decode(r, v.locale));
    // A part that is flagged but null becomes empty, so encoding it again sets the same mask bit.
    if (!v.locale) v.locale.emplace();
  }
  if (mask & 0x02) {
    QBX_TRY(decode(r, v.text));
    if (!v.text) v.text.emplace();
  }
  return {};
}
quarbel::Status decode(Reader& r, ExtensionObject& v) {
  QBX_TRY(decode(r, v.type_id));
  std::uint8_t encoding = 0;
  QBX_TRY(r.u8(encoding));
  if (encoding > 2)
    return fault(status::BadDecodingError, "ExtensionObject encoding " + std::to_string(encoding));
  v.encoding = static_cast<ExtensionObject::Encoding>(encoding);
  v.body.clear();
  // The body is kept as raw bytes without being interpreted, so types unknown to this code still
  // pass through. A null body becomes an empty one.
  if (encoding != 0) {
    String body;
    QBX_TRY(decode_octets(r, body));
    v.body = body.value_or(std::string{});
  }
  return {};
}
quarbel::Status decode(Reader& r, Variant& v) {
  // Held until the function returns, so Variants inside this one count as deeper levels.
  Nested nested(r);
  QBX_TRY(nested.status());
  std::uint8_t mask = 0;
  QBX_TRY(r.u8(mask));
  v = Variant{};
  const std::uint8_t type = mask & 0x3F;
  const bool array = mask & 0x80;
  const bool dims = mask & 0x40;
  // Type 0 is the null Variant, valid only as a byte of 0; array or dimension bits without a type
  // are refused.
  if (type == 0) {
    if (mask != 0) return fault(status::BadDecodingError, "Variant mask " + std::to_string(mask));
    return {};
  }
  if (type > max_builtin_type)
    return fault(status::BadDecodingError, "Variant type " + std::to_string(type));
  if (dims && !array)
    return fault(status::BadDecodingError, "Variant with dimensions but no array");
  v.type = static_cast<BuiltinType>(type);
  v.is_array = array;
  if (!array) {
    v.elements.resize(1);
    return decode_element(r, v.type, v.elements[0]);
  }
  // Every builtin type takes at least one byte, so the count cannot exceed the bytes left. That
  // bounds the resize below.
  auto count = r.array_count(1, &v.null_array);
  if (!count) return std::unexpected(count.error());
  v.elements.resize(*count);
  for (auto& e : v.elements) QBX_TRY(decode_element(r, v.type, e));
  if (dims) {
    QBX_TRY(decode(r, v.dimensions));
    std::uint64_t product = 1;
    for (std::int32_t d : v.dimensions) {
      // Refused before the cast, which would turn a negative number into a huge one.
      if (d < 0) return fault(status::BadDecodingError, "negative matrix dimension");
      product *= static_cast<std::uint64_t>(d);
      // For 12 elements, dimensions 3 and 4 give 3, then 12, and match. With 5 and 5 the product
      // 25 is cut to 13, which still differs from 12. The next factor is below 2^31, so the
      // product fits in 64 bits, and a later 0 still brings it to 0.
      if (product > *count) product = std::uint64_t{*count} + 1;  // stays above without overflow
    }
    // Empty or null dimensions are refused as well, since the mask promised some.
    if (v.dimensions.empty() || product != *count)
      return fault(status::BadDecodingError, "matrix dimensions do not match its " +
                                                 std::to_string(*count) + " elements");
  }
  return {};
}
quarbel::Status decode(Reader& r, DataValue& v) {
  Nested nested(r);
  QBX_TRY(nested.status());
  std::uint8_t mask = 0;
  QBX_TRY(r.u8(mask));
  if (mask & 0xC0) return fault(status::BadDecodingError, "DataValue mask " + std::to_string(mask));
  v = DataValue{};
  // emplace creates the field and decode fills it. A Variant inside takes a second nesting level
  // on top of the one held by this DataValue.
  if (mask & 0x01) QBX_TRY(decode(r, v.value.emplace()));
  if (mask & 0x02) QBX_TRY(decode(r, v.status.emplace()));
  if (mask & 0x04) QBX_TRY(decode(r, v.source_timestamp.emplace()));
  // Read before the server timestamp, as the encoder writes it, although its bit is higher.
  if (mask & 0x10) QBX_TRY(decode(r, v.source_picoseconds.emplace()));
  if (mask & 0x08) QBX_TRY(decode(r, v.server_timestamp.emplace()));
  if (mask & 0x20) QBX_TRY(decode(r, v.server_picoseconds.emplace()));
  return {};
}
quarbel::Status decode(Reader& r, DiagnosticInfo& v) {
  Nested nested(r);
  QBX_TRY(nested.status());
  std::uint8_t mask = 0;
  QBX_TRY(r.u8(mask));
  if (mask & 0x80) return fault(status::BadDecodingError, "DiagnosticInfo mask " + std::to_string(mask));
  v = DiagnosticInfo{};
  if (mask & 0x01) QBX_TRY(decode(r, v.symbolic_id.emplace()));
  if (mask & 0x02) QBX_TRY(decode(r, v.namespace_uri.emplace()));
  if (mask & 0x08) QBX_TRY(decode(r, v.locale.emplace()));
  if (mask & 0x04) QBX_TRY(decode(r, v.localized_text.emplace()));
  if (mask & 0x10) {
    QBX_TRY(decode(r, v.additional_info));
    // Marks the field as present although the string was null, in line with the mask.
    if (!v.additional_info) v.additional_info.emplace();
  }
  if (mask & 0x20) QBX_TRY(decode(r, v.inner_status_code.emplace()));
  if (mask & 0x40) {
    // Each inner record takes one more level, so a long chain ends with a fault at the depth limit
    // instead of using up the stack.
    DiagnosticInfo inner;
    QBX_TRY(decode(r, inner));
    v.inner_diagnostic_info = std::move(inner);
  }
  return {};
}

}  // namespace qbx_opcua
