// The binary codecs of the built-in types: the encoding examples printed in the protocol's own
// documentation (the independent truth for the byte layouts), round trips of every built-in type,
// and the refusals of malformed or oversized input with their status codes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qbx_opcua/binary.hpp"

namespace qbx_opcua {
namespace {

// Characters that are not hex digits are skipped, so the tables can group bytes with spaces. The
// high digit waits in nibble, where -1 means none is pending: "4A" gives 4 * 16 + 10 = 74. An
// unpaired last digit yields no byte.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  int nibble = -1;
  for (char c : hex) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (auto b : bytes) {
    if (!s.empty()) s += ' ';
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// A value with its expected bytes: encoding gives the bytes, decoding the bytes gives the value.
struct GoldenCase {
  // Becomes part of the gtest name through the suite's name generator, so it must be unique in its
  // suite and use only letters, digits and underscores: -6.5 appears as minus_6_5.
  std::string name;
  std::string hex;
  // This function and the next hide the value's type, which lets one parameter list mix integers,
  // strings, NodeIds and Variants.
  std::function<std::vector<std::uint8_t>()> encode_value;
  std::function<bool(std::span<const std::uint8_t>)> decodes_to_value;
  // gtest prints a failing case by its name, not its bytes.
  friend void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }
};

// T is deduced from the argument and selects the codec, hence explicit types such as
// std::int8_t{-1}: a plain -1 would be encoded as an int, in four bytes. Both lambdas own a copy
// of value because the cases outlive this call.
template <class T>
GoldenCase golden(std::string name, T value, std::string hex) {
  return GoldenCase{std::move(name), std::move(hex), [value] { return encode_to_bytes(value); },
                    [value](std::span<const std::uint8_t> bytes) {
                      auto decoded = decode_from_bytes<T>(bytes);
                      // The == treats -0.0 and 0.0 as equal, so for Double_minus_0 the sign is
                      // pinned by the encoding half of the test, whose bytes end in 80.
                      return decoded && *decoded == value;
                    }};
}

// The first three fields travel little-endian and the last eight bytes in the order written:
// 0x72962B91 becomes 91 2B 96 72, while 8D 28 B4 04 stays as it is.
Guid example_guid() {
  return Guid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, EncodesToAndDecodesFromItsBytes) {
  const auto& c = GetParam();
  EXPECT_EQ(to_hex(c.encode_value()), to_hex(from_hex(c.hex)));
  EXPECT_TRUE(c.decodes_to_value(from_hex(c.hex)));
}

// The examples printed with the binary encoding rules.
INSTANTIATE_TEST_SUITE_P(
    PublishedExamples, Golden,
    ::testing::Values(golden("Int32_1000000000", std::int32_t{1000000000}, "00 CA 9A 3B"),
                      golden("Float_minus_6_5", -6.5f, "00 00 D0 C0"),
                      golden("String_water_Boy", String{"\xE6\xB0\xB4" "Boy"},
                             "06 00 00 00 E6 B0 B4 42 6F 79"),
                      golden("Guid_72962B91", example_guid(),
                             "91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63"),
                      golden("NodeId_string_Hot_water", NodeId(1, std::string("Hot\xE6\xB0\xB4")),
                             "03 01 00 06 00 00 00 48 6F 74 E6 B0 B4"),
                      golden("NodeId_two_byte_72", NodeId(0, 72u), "00 48"),
                      golden("NodeId_four_byte_ns5_1025", NodeId(5, 1025u), "01 05 01 04")),
    [](const auto& info) { return info.param.name; });

// A 2 by 3 matrix of the values 1 to 6. Its first encoded byte is C6: 0x80 for an array, 0x40 for
// dimensions and 6 for Int32. The element count and the elements come next, then the number of
// dimensions, 2, and the dimensions 2 and 3.
Variant int32_matrix() {
  Variant v;
  v.type = BuiltinType::Int32;
  v.is_array = true;
  // The loop bound has to match 2 * 3, since dimensions whose product differs from the element
  // count are refused on decoding.
  for (std::int32_t i = 1; i <= 6; ++i) v.elements.emplace_back(std::in_place_index<6>, i);
  v.dimensions = {2, 3};
  return v;
}

// All six parts are set, so the mask byte is 0x3F. On the wire each timestamp is followed by its
// picoseconds, the source pair before the server pair.
DataValue value_with_all_parts() {
  DataValue d;
  d.value = Variant::scalar<BuiltinType::Boolean>(true);
  d.status = status::BadNodeIdUnknown;
  d.source_timestamp = 0x0102030405060708;
  d.source_picoseconds = 0x0A0B;
  d.server_timestamp = 1;
  d.server_picoseconds = 2;
  return d;
}

// The two levels cover the seven optional parts between them. The outer mask 6F has each bit from
// 0x01 to 0x40 except 0x10, the additional info, which the inner one carries alone under mask 10.
// The locale is written before the localized text, 3 before 4.
DiagnosticInfo nested_diagnostics() {
  DiagnosticInfo inner;
  inner.additional_info = "x";
  DiagnosticInfo d;
  d.symbolic_id = 1;
  d.namespace_uri = 2;
  d.locale = 3;
  d.localized_text = 4;
  d.inner_status_code = status::BadTimeout;
  d.inner_diagnostic_info = inner;
  return d;
}

// Byte layouts worked out by hand from the encoding rules, one per form and mask bit.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Golden,
    ::testing::Values(
        golden("Boolean_true", true, "01"), golden("SByte_minus_1", std::int8_t{-1}, "FF"),
        golden("Int16_minus_2", std::int16_t{-2}, "FE FF"),
        golden("UInt64_max", std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF"),
        golden("Double_1", 1.0, "00 00 00 00 00 00 F0 3F"),
        golden("Double_minus_0", -0.0, "00 00 00 00 00 00 00 80"),
        golden("String_null", String{}, "FF FF FF FF"),
        golden("String_empty", String{""}, "00 00 00 00"),
        golden("NodeId_numeric_ns1_70000", NodeId(1, 70000u), "02 01 00 70 11 01 00"),
        golden("NodeId_numeric_ns300_1", NodeId(300, 1u), "02 2C 01 01 00 00 00"),
        golden("NodeId_guid", NodeId(2, example_guid()),
               "04 02 00 91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63"),
        golden("NodeId_opaque", NodeId(1, Opaque{"\x01\x02"}), "05 01 00 02 00 00 00 01 02"),
        golden("ExpandedNodeId_uri_and_server",
               ExpandedNodeId{NodeId(0, 72u), String{"u"}, 3}, "C0 48 01 00 00 00 75 03 00 00 00"),
        golden("QualifiedName_ns1_a", QualifiedName{1, "a"}, "01 00 01 00 00 00 61"),
        golden("LocalizedText_text_only", LocalizedText{{}, "a"}, "02 01 00 00 00 61"),
        golden("LocalizedText_both", LocalizedText{"en", "a"}, "03 02 00 00 00 65 6E 01 00 00 00 61"),
        golden("LocalizedText_none", LocalizedText{}, "00"),
        golden("ExtensionObject_binary_body",
               ExtensionObject{NodeId(0, 321u), ExtensionObject::Encoding::Binary, "\xAA"},
               "01 00 41 01 01 01 00 00 00 AA"),
        golden("ExtensionObject_no_body", ExtensionObject{}, "00 00 00"),
        golden("Variant_null", Variant{}, "00"),
        golden("Variant_Double", Variant::scalar<BuiltinType::Double>(1.0),
               "0B 00 00 00 00 00 00 F0 3F"),
        golden("Variant_Int32_matrix_2x3", int32_matrix(),
               "C6 06 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 "
               "00 00 02 00 00 00 02 00 00 00 03 00 00 00"),
        golden("DataValue_all_parts", value_with_all_parts(),
               "3F 01 01 00 00 34 80 08 07 06 05 04 03 02 01 0B 0A 01 00 00 00 00 00 00 00 02 00"),
        golden("DataValue_empty", DataValue{}, "00"),
        golden("DiagnosticInfo_nested", nested_diagnostics(),
               "6F 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 00 00 0A 80 10 01 00 00 00 78")),
    [](const auto& info) { return info.param.name; });

// Values of every built-in type inside Variants: decoding the encoding gives the same bytes again
// (bytes, not values, because NaN differs from itself).
struct RoundTripCase {
  std::string name;
  Variant value;
  // gtest prints a failing case by its name, not its bytes.
  friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};

// Selects the alternative by the number of the built-in type, not by the C++ type of value, so the
// order of the alternatives in Variant::Value has to match BuiltinType.
template <BuiltinType Type, class V>
Variant::Value element(V value) {
  return Variant::Value(std::in_place_index<static_cast<std::size_t>(Type)>, std::move(value));
}

// The type is passed separately because an empty array has no element to take it from, as in
// Array_empty. The dimensions stay empty, which makes the array one-dimensional.
Variant array_of(BuiltinType type, std::vector<Variant::Value> elements) {
  Variant v;
  v.type = type;
  v.is_array = true;
  v.elements = std::move(elements);
  return v;
}

std::vector<RoundTripCase> round_trip_cases() {
  using BT = BuiltinType;
  Variant nested = array_of(BT::Variant,
                            {element<BT::Variant>(Box<Variant>(Variant::scalar<BT::Int16>(std::int16_t{-7}))),
                             element<BT::Variant>(Box<Variant>(int32_matrix())),
                             element<BT::Variant>(Box<Variant>(Variant{}))});
  // Numbers such as -128, 65535 and 1 << 63 sit where a mistake in sign or width would change the
  // bytes. Null and empty strings are separate cases because they encode differently, as length -1
  // and length 0.
  return {
      {"Boolean", Variant::scalar<BT::Boolean>(false)},
      {"SByte", Variant::scalar<BT::SByte>(std::int8_t{-128})},
      {"Byte", Variant::scalar<BT::Byte>(std::uint8_t{255})},
      {"Int16", Variant::scalar<BT::Int16>(std::int16_t{-32768})},
      {"UInt16", Variant::scalar<BT::UInt16>(std::uint16_t{65535})},
      {"Int32", Variant::scalar<BT::Int32>(std::int32_t{-1})},
      {"UInt32", Variant::scalar<BT::UInt32>(std::uint32_t{4000000000u})},
      {"Int64", Variant::scalar<BT::Int64>(std::numeric_limits<std::int64_t>::min())},
      {"UInt64", Variant::scalar<BT::UInt64>(std::uint64_t{1} << 63)},
      {"Float_NaN", Variant::scalar<BT::Float>(std::numeric_limits<float>::quiet_NaN())},
      {"Double_NaN", Variant::scalar<BT::Double>(std::numeric_limits<double>::quiet_NaN())},
      {"Double_minus_0", Variant::scalar<BT::Double>(-0.0)},
      {"Double_infinity", Variant::scalar<BT::Double>(-std::numeric_limits<double>::infinity())},
      {"String_null", Variant::scalar<BT::String>(String{})},
      {"String_empty", Variant::scalar<BT::String>(String{""})},
      {"DateTime", Variant::scalar<BT::DateTime>(DateTime{133000000000000000})},
      {"Guid", Variant::scalar<BT::Guid>(example_guid())},
      {"ByteString", Variant::scalar<BT::ByteString>(ByteString{std::string("\0\xFF", 2)})},
      {"XmlElement", Variant::scalar<BT::XmlElement>(XmlElement{"<a/>"})},
      {"NodeId_string", Variant::scalar<BT::NodeId>(NodeId(7, std::string("s")))},
      {"ExpandedNodeId", Variant::scalar<BT::ExpandedNodeId>(ExpandedNodeId{NodeId(1, 5u), {}, 9})},
      {"StatusCode", Variant::scalar<BT::StatusCode>(status::BadDecodingError)},
      {"QualifiedName", Variant::scalar<BT::QualifiedName>(QualifiedName{2, "q"})},
      {"LocalizedText", Variant::scalar<BT::LocalizedText>(LocalizedText{"de", "t"})},
      {"ExtensionObject", Variant::scalar<BT::ExtensionObject>(
                              ExtensionObject{NodeId(0, 324u), ExtensionObject::Encoding::Xml, "<x/>"})},
      {"DataValue", Variant::scalar<BT::DataValue>(Box<DataValue>(value_with_all_parts()))},
      {"DiagnosticInfo", Variant::scalar<BT::DiagnosticInfo>(Box<DiagnosticInfo>(nested_diagnostics()))},
      {"Array_empty", array_of(BT::Double, {})},
      {"Array_of_Strings", array_of(BT::String, {element<BT::String>(String{}), element<BT::String>(String{""}),
                                                element<BT::String>(String{"abc"})})},
      {"Matrix_Int32", int32_matrix()},
      {"Nested_Variants", nested},
  };
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, DecodingTheEncodingGivesTheSameBytes) {
  const auto bytes = encode_to_bytes(GetParam().value);
  auto decoded = decode_from_bytes<Variant>(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(to_hex(encode_to_bytes(*decoded)), to_hex(bytes));
  // The byte comparison alone sets the encoder against itself: a part it dropped would be missing
  // both times. Type and element count are therefore compared with the original value.
  EXPECT_EQ(decoded->type, GetParam().value.type);
  EXPECT_EQ(decoded->elements.size(), GetParam().value.elements.size());
}

INSTANTIATE_TEST_SUITE_P(BuiltinTypes, RoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto& info) { return info.param.name; });

// Malformed input and the status code that refuses it.
struct RefusalCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  StatusCode expected;
  // gtest prints a failing case by its name, not its bytes.
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

// The result is 5 * levels + 1 bytes, and the closing null Variant counts as a level too, so
// nested_variants(99) is 100 levels deep. 0x98 is 0x80 plus type number 24, and the four bytes
// after it are the count 1.
std::vector<std::uint8_t> nested_variants(int levels) {
  // Each level: a Variant array (0x98 = array of Variant) of one element.
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < levels; ++i) bytes.insert(bytes.end(), {0x98, 0x01, 0x00, 0x00, 0x00});
  bytes.push_back(0x00);
  return bytes;
}

std::vector<std::uint8_t> nested_diagnostic_infos(int levels) {
  // Parentheses give as many copies of 0x40 as there are levels; braces would ask for a list of
  // two elements. Two levels yield 40 40 00.
  std::vector<std::uint8_t> bytes(levels, 0x40);  // only the inner DiagnosticInfo follows
  bytes.push_back(0x00);
  return bytes;
}

// Refusal decodes each input as a Variant, so a first byte holds the type number, plus 0x80 for an
// array and 0x40 for dimensions. In 86 E8 03 00 00 the count is 1000 Int32 with four bytes left.
// In 83 00 00 10 00 it is 1048576 and the expected status differs: the limit has to be tested
// before the bytes left, of which there are none.
std::vector<RefusalCase> refusal_cases() {
  // Several inputs go just past a valid form: length -2 where -1 is null, type 26 where 25 is the
  // last, DataValue mask 0x40 where 0x3F is full. In the mismatch case a dimension of 3 meets two
  // elements, and in 01 01 00 the Boolean ends after two bytes.
  return {
      {"Variant_Int32_truncated", from_hex("06 01 02"), status::BadDecodingError},
      {"Variant_empty_input", {}, status::BadDecodingError},
      {"String_longer_than_input", from_hex("0C 05 00 00 00 41"), status::BadDecodingError},
      {"String_negative_length", from_hex("0C FE FF FF FF"), status::BadDecodingError},
      {"Array_count_beyond_bytes_left", from_hex("86 E8 03 00 00 01 00 00 00"), status::BadDecodingError},
      {"Array_count_beyond_limit", from_hex("83 00 00 10 00"), status::BadEncodingLimitsExceeded},
      {"Array_negative_count", from_hex("86 FE FF FF FF"), status::BadDecodingError},
      {"NodeId_unknown_form", from_hex("11 07 00 00"), status::BadDecodingError},
      {"Variant_type_beyond_25", from_hex("1A 00"), status::BadDecodingError},
      {"Variant_dimensions_without_array", from_hex("46 01 00 00 00"), status::BadDecodingError},
      {"Matrix_dimensions_mismatch",
       from_hex("C3 02 00 00 00 01 02 01 00 00 00 03 00 00 00"), status::BadDecodingError},
      {"Matrix_negative_dimension",
       from_hex("C3 00 00 00 00 02 00 00 00 FF FF FF FF FF FF FF FF"), status::BadDecodingError},
      {"ExtensionObject_unknown_encoding", from_hex("16 00 00 03"), status::BadDecodingError},
      {"DataValue_reserved_mask_bits", from_hex("17 40"), status::BadDecodingError},
      {"LocalizedText_reserved_mask_bits", from_hex("15 04"), status::BadDecodingError},
      {"Trailing_bytes", from_hex("01 01 00"), status::BadDecodingError},
      {"Variants_nested_10000_levels", nested_variants(10000), status::BadEncodingLimitsExceeded},
      {"DiagnosticInfo_nested_10000_levels",
       [] {
         // Without a type byte in front, the first mask would itself be read as the start of a
         // Variant. 0x19 is 25, the number of DiagnosticInfo.
         auto b = nested_diagnostic_infos(10000);
         b.insert(b.begin(), 0x19);  // a Variant holding the DiagnosticInfo
         return b;
       }(),
       status::BadEncodingLimitsExceeded},
  };
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, IsRefusedWithItsStatus) {
  auto decoded = decode_from_bytes<Variant>(GetParam().bytes);
  // The error may be read only when there is no value, so the test has to stop here otherwise.
  ASSERT_FALSE(decoded);
  EXPECT_EQ(status_name(status_of(decoded.error())), status_name(GetParam().expected))
      << decoded.error().message;
}

INSTANTIATE_TEST_SUITE_P(Malformed, Refusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Nesting, LevelsUpToTheLimitAreAccepted) {
  // 99 Variant arrays around a null Variant: 100 levels, the limit itself.
  EXPECT_TRUE(decode_from_bytes<Variant>(nested_variants(99)));
  // Here the null Variant is level 101, so the two checks fix the limit from both sides.
  EXPECT_FALSE(decode_from_bytes<Variant>(nested_variants(100)));
}

TEST(Status, NamesAndCodesMap) {
  EXPECT_EQ(status_name(status::BadTcpMessageTooLarge), "BadTcpMessageTooLarge");
  EXPECT_EQ(status_name(0x80FF0000), "0x80FF0000");
  // The status put into an error by fault is recovered by status_of, while an error made from text
  // alone, as in the next check, maps to BadUnexpectedError.
  EXPECT_EQ(status_of(fault(status::BadNonceInvalid, "x").error()), status::BadNonceInvalid);
  EXPECT_EQ(status_of(quarbel::Error{"not a status"}), status::BadUnexpectedError);
  EXPECT_TRUE(is_bad(status::BadDecodingError));
  EXPECT_FALSE(is_bad(status::Good));
}

}  // namespace
}  // namespace qbx_opcua
