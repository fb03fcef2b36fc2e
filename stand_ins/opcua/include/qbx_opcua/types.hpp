// The built-in types of the OPC UA binary encoding, as plain values.
//
// String, ByteString and XmlElement keep null (absent) apart from empty. Recursive types (a
// Variant holding a DataValue, a Variant or a DiagnosticInfo) hold their inner value in a Box,
// which copies deeply. Values compare with ==; a NaN makes two otherwise equal values differ,
// so code that must treat NaNs as equal compares the encoded bytes instead.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qbx_opcua/status.hpp"

namespace qbx_opcua {

using String = std::optional<std::string>;      // UTF-8; nullopt is the null string
using ByteString = std::optional<std::string>;  // opaque octets; nullopt is the null ByteString
using XmlElement = std::optional<std::string>;  // UTF-8 XML fragment
using DateTime = std::int64_t;                  // 100 ns intervals since 1601-01-01 UTC

// A heap-held value with value semantics: copies copy the pointee; an empty box equals only an
// empty box. It lets the recursive types name each other.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return ptr_ != nullptr; }
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() const { return ptr_.get(); }
  void reset() { ptr_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

// Built-in type ids, as a Variant's encoding byte carries them.
enum class BuiltinType : std::uint8_t {
  Null = 0,
  Boolean = 1,
  SByte = 2,
  Byte = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  DateTime = 13,
  Guid = 14,
  ByteString = 15,
  XmlElement = 16,
  NodeId = 17,
  ExpandedNodeId = 18,
  StatusCode = 19,
  QualifiedName = 20,
  LocalizedText = 21,
  ExtensionObject = 22,
  DataValue = 23,
  Variant = 24,
  DiagnosticInfo = 25,
};
inline constexpr std::uint8_t max_builtin_type = 25;

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

// The identifier of an opaque NodeId (a ByteString identifier).
struct Opaque {
  std::string bytes;
  bool operator==(const Opaque&) const = default;
};

// A node identifier: namespace index and one of the four identifier kinds. The encoder picks the
// two-byte or four-byte form whenever a numeric identifier fits it.
struct NodeId {
  std::uint16_t namespace_index = 0;
  std::variant<std::uint32_t, std::string, Guid, Opaque> identifier{std::uint32_t{0}};

  NodeId() = default;
  NodeId(std::uint16_t ns, std::uint32_t id) : namespace_index(ns), identifier(id) {}
  NodeId(std::uint16_t ns, std::string id) : namespace_index(ns), identifier(std::move(id)) {}
  NodeId(std::uint16_t ns, Guid id) : namespace_index(ns), identifier(id) {}
  NodeId(std::uint16_t ns, Opaque id) : namespace_index(ns), identifier(std::move(id)) {}

  // ns=0;i=0, the null node id.
  bool is_null() const;
  bool is_numeric() const { return identifier.index() == 0; }
  std::uint32_t numeric() const { return std::get<0>(identifier); }
  bool operator==(const NodeId&) const = default;
};

// A NodeId with an optional namespace URI (replacing the index) and server index (0: local).
struct ExpandedNodeId {
  NodeId node_id;
  String namespace_uri;
  std::uint32_t server_index = 0;
  bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
  std::uint16_t namespace_index = 0;
  String name;
  bool operator==(const QualifiedName&) const = default;
};

// Text with its locale; either part may be absent (the encoding mask says which are present).
struct LocalizedText {
  String locale;
  String text;
  bool operator==(const LocalizedText&) const = default;
};

// A structure of any type: its encoding's NodeId and the encoded body, kept as octets. Typed
// bodies are read with decode_body() and written with make_extension() (structures.hpp).
struct ExtensionObject {
  enum class Encoding : std::uint8_t { None = 0, Binary = 1, Xml = 2 };
  NodeId type_id;
  Encoding encoding = Encoding::None;
  std::string body;
  bool operator==(const ExtensionObject&) const = default;
};

struct DataValue;
struct DiagnosticInfo;

// A scalar, a one-dimensional array or a matrix of one built-in type. `type` names the type of
// every element; the element's alternative index in Value equals the type id.
struct Variant {
  using Value = std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t,
                             std::uint16_t, std::int32_t, std::uint32_t, std::int64_t,
                             std::uint64_t, float, double, String, DateTime, Guid, ByteString,
                             XmlElement, NodeId, ExpandedNodeId, StatusCode, QualifiedName,
                             LocalizedText, ExtensionObject, Box<DataValue>, Box<Variant>,
                             Box<DiagnosticInfo>>;

  BuiltinType type = BuiltinType::Null;
  bool is_array = false;
  std::vector<Value> elements;          // a scalar holds exactly one
  std::vector<std::int32_t> dimensions;  // a matrix: its sizes, whose product is the length
  bool null_array = false;               // an array without elements that travels as null

  bool is_null() const { return type == BuiltinType::Null; }
  bool is_scalar() const { return !is_null() && !is_array; }

  // A scalar of the type whose id is `Type`: Variant::scalar<BuiltinType::Double>(1.5).
  template <BuiltinType Type, class V>
  static Variant scalar(V&& value) {
    Variant v;
    v.type = Type;
    v.elements.emplace_back(std::in_place_index<static_cast<std::size_t>(Type)>,
                            std::forward<V>(value));
    return v;
  }

  bool operator==(const Variant&) const = default;
};

// A value with its status and time stamps; each part is optional (the encoding mask).
struct DataValue {
  std::optional<Variant> value;
  std::optional<StatusCode> status;
  std::optional<DateTime> source_timestamp;
  std::optional<std::uint16_t> source_picoseconds;
  std::optional<DateTime> server_timestamp;
  std::optional<std::uint16_t> server_picoseconds;
  bool operator==(const DataValue&) const = default;
};

// Diagnostics of an operation: indexes into the response's string table and a nested chain.
struct DiagnosticInfo {
  std::optional<std::int32_t> symbolic_id;
  std::optional<std::int32_t> namespace_uri;
  std::optional<std::int32_t> locale;
  std::optional<std::int32_t> localized_text;
  String additional_info;
  std::optional<StatusCode> inner_status_code;
  Box<DiagnosticInfo> inner_diagnostic_info;
  bool operator==(const DiagnosticInfo&) const = default;
};

inline bool NodeId::is_null() const {
  return namespace_index == 0 && is_numeric() && numeric() == 0;
}

}  // namespace qbx_opcua
