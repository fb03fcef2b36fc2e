// The service structures derived from their field tables: every request and response of the
// layer survives a round trip with all fields set, every proper prefix of its encoding is refused,
// and one message is checked byte for byte against a layout worked out by hand.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qbx_opcua/node_structures.hpp"

namespace qbx_opcua {
namespace {

// The request samples in both case lists start from this header. A field left at its default would
// let a codec that drops it pass, because the decoded value would still equal the sample, so the
// values here are non-default.
RequestHeader sample_request_header() {
  RequestHeader h;
  // A 32-byte opaque identifier takes a different NodeId form from the numeric ids used elsewhere
  // in the samples, so both forms go through the codec.
  h.authentication_token = NodeId(0, Opaque{std::string(32, '\x5A')});
  h.timestamp = 133000000000000000;
  h.request_handle = 77;
  // 0x3FF sets the ten lowest bits, so the value spans two bytes and a wrong byte order would
  // change it.
  h.return_diagnostics = 0x3FF;
  h.audit_entry_id = "audit";
  h.timeout_hint = 10000;
  // The body is just the two raw bytes "ab", not an encoded structure. It has to come back
  // unchanged, without being interpreted by its type id.
  h.additional_header = ExtensionObject{NodeId(0, 1u), ExtensionObject::Encoding::Binary, "ab"};
  return h;
}

// Counterpart of the request header for the response samples. It carries a bad service result on
// purpose: the codec has to keep the remaining fields of a response whatever its result says.
ResponseHeader sample_response_header() {
  ResponseHeader h;
  h.timestamp = 5;
  h.request_handle = 77;
  h.service_result = status::BadServiceUnsupported;
  h.service_diagnostics.symbolic_id = 0;
  // The second entry is a null string, which is written as length -1, not 0. Next to "one" it
  // shows that a null inside an array keeps its place and stays null when encoded again.
  h.string_table = {String{"one"}, String{}};
  return h;
}

ApplicationDescription sample_application() {
  ApplicationDescription a;
  a.application_uri = "urn:quarbel:test";
  a.product_uri = "urn:quarbel";
  a.application_name = LocalizedText{"en", "Quarbel"};
  a.application_type = ApplicationType::ClientAndServer;
  a.discovery_urls = {String{"opc.tcp://localhost:4841"}};
  return a;
}

// Nests an application description and an array of token policies, so an error in the length of an
// inner structure shifts all the fields after it and shows up in the comparison.
EndpointDescription sample_endpoint() {
  EndpointDescription e;
  e.endpoint_url = "opc.tcp://localhost:4841";
  e.server = sample_application();
  // The explicit length 4 is needed because the literal contains a zero byte. Built from the
  // pointer alone, the string would stop after 0x01 and hold three bytes instead of four.
  e.server_certificate = std::string("\x30\x82\x01\x00", 4);
  e.security_mode = MessageSecurityMode::None;
  e.security_policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#None";
  // The two policies differ in which trailing strings are set: the first leaves the last three
  // null, the second fills in the last one. A decoder that lost its place on a null would misread
  // the second element.
  e.user_identity_tokens = {UserTokenPolicy{"anonymous", UserTokenType::Anonymous, {}, {}, {}},
                            UserTokenPolicy{"username", UserTokenType::UserName, {}, {},
                                            "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"}};
  e.transport_profile_uri = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
  e.security_level = 1;
  return e;
}

// Hides the structure's type behind two functions, so that one value-parameterised fixture can run
// over structures that have no common base. The type is known only inside structure().
struct StructureCase {
  // Also becomes the last part of the gtest name, so it must be unique across both case lists and
  // contain only letters, digits and underscores.
  std::string name;
  std::function<std::vector<std::uint8_t>()> encode_sample;
  // Decodes the bytes, checks the value equals the sample and re-encodes it.
  std::function<quarbel::Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)> reencode;
  // gtest prints a failing case by its name, not its bytes.
  friend void PrintTo(const StructureCase& c, std::ostream* os) { *os << c.name; }
};

// Builds a case for one structure. Both lambdas hold their own copy of the sample, so the case
// stays valid after the caller's locals are gone. T needs an operator== that holds for the sample
// against itself, which rules out NaN in a floating-point field.
template <class T>
StructureCase structure(std::string name, T sample) {
  return StructureCase{
      std::move(name), [sample] { return encode_to_bytes(sample); },
      [sample](std::span<const std::uint8_t> bytes) -> quarbel::Result<std::vector<std::uint8_t>> {
        auto decoded = decode_from_bytes<T>(bytes);
        // The decoder's own error is passed on unchanged, because the prefix test reads the status
        // out of it.
        if (!decoded) return std::unexpected(decoded.error());
        // Comparing values catches what comparing bytes cannot: if encoder and decoder both
        // skipped a field, the bytes would still match, but the decoded field would be at its
        // default and differ from the sample.
        if (!(*decoded == sample)) return quarbel::fail("decoded value differs from the sample");
        return encode_to_bytes(*decoded);
      }};
}

// Samples of the node services' structures, every field away from its default.
std::vector<StructureCase> node_structure_cases() {
  const auto rq = sample_request_header();
  const auto rs = sample_response_header();
  DataValue value;
  value.value = Variant::scalar<BuiltinType::Double>(2.5);
  value.status = 0x00000480;
  value.source_timestamp = 11;
  value.server_timestamp = 12;
  const ReadValueId item{NodeId(1, 1003u), attribute::Value, String{"1:2"}, QualifiedName{0, "Default Binary"}};
  // The filter travels as an extension object inside the parameters, so these samples also cover a
  // structure encoded within another one's body. The create and modify requests for monitored
  // items share this value.
  const MonitoringParameters parameters{7, 5.0, make_extension(DataChangeFilter{DataChangeTrigger::StatusValueTimestamp, deadband::Absolute, 0.5}), 10, false};
  const ReferenceDescription reference{NodeId(0, 35u), true, ExpandedNodeId{NodeId(1, 1003u), {}, 0},
                                       QualifiedName{1, "real_3"}, LocalizedText{"en_US", "real_3"},
                                       NodeClass::Variable, ExpandedNodeId{NodeId(0, 63u), {}, 0}};
  const BrowseDescription browse{NodeId(0, 85u), BrowseDirection::Both, NodeId(0, 33u), true, 3, 63};
  // The double braces are needed: the outer pair initialises RelativePath, the inner one its array
  // of elements, here with a single element.
  const BrowsePath path{NodeId(0, 84u), RelativePath{{RelativePathElement{NodeId(0, 33u), true, false, QualifiedName{0, "Objects"}}}}};
  // Two different structures sit in one array of extension objects, so the decoder must take the
  // extent of each body from the encoding. The publish and republish responses both carry this
  // message.
  const NotificationMessage message{9, 13,
                                    {make_extension(DataChangeNotification{{MonitoredItemNotification{7, value}}, {DiagnosticInfo{}}}),
                                     make_extension(StatusChangeNotification{status::BadTimeout, DiagnosticInfo{}})}};
  Variant argument = Variant::scalar<BuiltinType::Int32>(4);
  // The initialisers are positional, so a field added to or moved in a structure has to be matched
  // here. Several arrays pair a filled element with an empty one, such as value and DataValue{},
  // to show that an element with nothing set does not disturb its neighbours. A case added to this
  // list gets both parameterised tests.
  return {
      structure("ReadRequest", ReadRequest{rq, 100.0, TimestampsToReturn::Both, {item, item}}),
      structure("ReadResponse", ReadResponse{rs, {value, DataValue{}}, {DiagnosticInfo{}}}),
      structure("WriteRequest", WriteRequest{rq, {WriteValue{NodeId(1, 1002u), attribute::Value, String{"0"}, value}}}),
      structure("WriteResponse", WriteResponse{rs, {status::Good, status::BadNotWritable}, {}}),
      structure("BrowseRequest", BrowseRequest{rq, ViewDescription{NodeId(0, 87u), 14, 2}, 5, {browse}}),
      structure("BrowseResponse", BrowseResponse{rs, {BrowseResult{status::Good, ByteString{"cp"}, {reference}}}, {}}),
      structure("BrowseNextRequest", BrowseNextRequest{rq, true, {ByteString{"cp"}, ByteString{}}}),
      structure("BrowseNextResponse", BrowseNextResponse{rs, {BrowseResult{status::BadContinuationPointInvalid, {}, {}}}, {}}),
      structure("TranslateBrowsePathsToNodeIdsRequest", TranslateBrowsePathsToNodeIdsRequest{rq, {path}}),
      structure("TranslateBrowsePathsToNodeIdsResponse",
                TranslateBrowsePathsToNodeIdsResponse{
                    rs, {BrowsePathResult{status::Good, {BrowsePathTarget{ExpandedNodeId{NodeId(0, 85u), {}, 0}, 0xFFFFFFFF}}}}, {}}),
      structure("CallRequest", CallRequest{rq, {CallMethodRequest{NodeId(0, 2253u), NodeId(0, 11492u), {argument}}}}),
      structure("CallResponse", CallResponse{rs, {CallMethodResult{status::BadMethodInvalid, {status::Good}, {DiagnosticInfo{}}, {argument}}}, {}}),
      structure("CreateMonitoredItemsRequest",
                CreateMonitoredItemsRequest{rq, 3, TimestampsToReturn::Server,
                                            {MonitoredItemCreateRequest{item, MonitoringMode::Sampling, parameters}}}),
      structure("CreateMonitoredItemsResponse",
                CreateMonitoredItemsResponse{rs, {MonitoredItemCreateResult{status::Good, 8, 5.0, 10, ExtensionObject{}}}, {}}),
      structure("ModifyMonitoredItemsRequest",
                ModifyMonitoredItemsRequest{rq, 3, TimestampsToReturn::Neither, {MonitoredItemModifyRequest{8, parameters}}}),
      structure("ModifyMonitoredItemsResponse",
                ModifyMonitoredItemsResponse{rs, {MonitoredItemModifyResult{status::Good, 50.0, 2, ExtensionObject{}}}, {}}),
      structure("SetMonitoringModeRequest", SetMonitoringModeRequest{rq, 3, MonitoringMode::Reporting, {8, 9}}),
      structure("SetMonitoringModeResponse", SetMonitoringModeResponse{rs, {status::Good}, {}}),
      structure("DeleteMonitoredItemsRequest", DeleteMonitoredItemsRequest{rq, 3, {8}}),
      structure("DeleteMonitoredItemsResponse", DeleteMonitoredItemsResponse{rs, {status::BadMonitoredItemIdInvalid}, {}}),
      structure("CreateSubscriptionRequest", CreateSubscriptionRequest{rq, 10.0, 30, 10, 100, true, 2}),
      structure("CreateSubscriptionResponse", CreateSubscriptionResponse{rs, 3, 10.0, 30, 10}),
      structure("ModifySubscriptionRequest", ModifySubscriptionRequest{rq, 3, 20.0, 60, 20, 0, 1}),
      structure("ModifySubscriptionResponse", ModifySubscriptionResponse{rs, 20.0, 60, 20}),
      structure("SetPublishingModeRequest", SetPublishingModeRequest{rq, false, {3}}),
      structure("SetPublishingModeResponse", SetPublishingModeResponse{rs, {status::Good}, {}}),
      structure("PublishRequest", PublishRequest{rq, {SubscriptionAcknowledgement{3, 9}}}),
      structure("PublishResponse", PublishResponse{rs, 3, {8, 9}, true, message, {status::Good}, {}}),
      structure("RepublishRequest", RepublishRequest{rq, 3, 9}),
      structure("RepublishResponse", RepublishResponse{rs, message}),
      structure("DeleteSubscriptionsRequest", DeleteSubscriptionsRequest{rq, {3, 4}}),
      structure("DeleteSubscriptionsResponse", DeleteSubscriptionsResponse{rs, {status::Good, status::BadSubscriptionIdInvalid}, {}}),
      structure("DataChangeFilter", DataChangeFilter{DataChangeTrigger::Status, deadband::Percent, 1.5}),
  };
}

std::vector<StructureCase> structure_cases() {
  OpenSecureChannelRequest opn{sample_request_header(), 0, SecurityTokenRequestType::Renew,
                               MessageSecurityMode::None, ByteString{""}, 600000};
  OpenSecureChannelResponse opn_response{sample_response_header(), 0,
                                         ChannelSecurityToken{7, 2, 99, 600000}, ByteString{}};
  GetEndpointsRequest get_endpoints{sample_request_header(), "opc.tcp://h:1",
                                    {String{"en"}}, {String{"p"}}};
  GetEndpointsResponse endpoints{sample_response_header(), {sample_endpoint(), sample_endpoint()}};
  FindServersRequest find{sample_request_header(), "opc.tcp://h:1", {}, {String{"urn:x"}}};
  FindServersResponse servers{sample_response_header(), {sample_application()}};
  CreateSessionRequest create{sample_request_header(), sample_application(), "urn:s", "opc.tcp://h:1",
                              "session", ByteString{std::string(32, '\x01')}, ByteString{},
                              120000.0, 0};
  // The identifiers and nonce are told apart by content: a numeric session id, then 32 bytes of
  // 0x02 for the token and 32 bytes of 0x03 for the nonce. A decoder that mixed them up would fail
  // the comparison. The last field is 16 * 1048576 = 16777216.
  CreateSessionResponse created{sample_response_header(),
                                NodeId(1, 1000u),
                                NodeId(0, Opaque{std::string(32, '\x02')}),
                                60000.0,
                                ByteString{std::string(32, '\x03')},
                                ByteString{"cert"},
                                {sample_endpoint()},
                                {SignedSoftwareCertificate{ByteString{"c"}, ByteString{"s"}}},
                                SignatureData{},
                                16u << 20};
  // The first signature is filled and the last one is left null, with the identity token between
  // them as an extension object, so the end of that body must be found exactly for the closing
  // signature to decode.
  ActivateSessionRequest activate{sample_request_header(),
                                  SignatureData{"alg", ByteString{"sig"}},
                                  {},
                                  {String{"en-US"}},
                                  make_extension(UserNameIdentityToken{
                                      "username", "operator", ByteString{"secret"},
                                      "http://www.w3.org/2001/04/xmlenc#rsa-oaep"}),
                                  SignatureData{}};
  ActivateSessionResponse activated{sample_response_header(), ByteString{std::string(32, '\x04')},
                                    {status::Good, status::BadIdentityTokenInvalid},
                                    {DiagnosticInfo{}}};
  // The identity tokens appear here as bare structures too, which tests their fields without the
  // extension object around them.
  return {
      structure("OpenSecureChannelRequest", opn),
      structure("OpenSecureChannelResponse", opn_response),
      structure("CloseSecureChannelRequest", CloseSecureChannelRequest{sample_request_header()}),
      structure("CloseSecureChannelResponse", CloseSecureChannelResponse{sample_response_header()}),
      structure("GetEndpointsRequest", get_endpoints),
      structure("GetEndpointsResponse", endpoints),
      structure("FindServersRequest", find),
      structure("FindServersResponse", servers),
      structure("CreateSessionRequest", create),
      structure("CreateSessionResponse", created),
      structure("ActivateSessionRequest", activate),
      structure("ActivateSessionResponse", activated),
      structure("CloseSessionRequest", CloseSessionRequest{sample_request_header(), true}),
      structure("CloseSessionResponse", CloseSessionResponse{sample_response_header()}),
      structure("ServiceFault", ServiceFault{sample_response_header()}),
      structure("AnonymousIdentityToken", AnonymousIdentityToken{"anonymous"}),
      structure("X509IdentityToken", X509IdentityToken{"x509", ByteString{"der"}}),
      structure("IssuedIdentityToken", IssuedIdentityToken{"issued", ByteString{"t"}, {}}),
  };
}

std::vector<StructureCase> all_structure_cases() {
  auto cases = structure_cases();
  // Moving out of the elements is fine: the range-for keeps the returned temporary vector alive
  // until the loop ends, and nothing else refers to it.
  for (auto& c : node_structure_cases()) cases.push_back(std::move(c));
  return cases;
}

class Structures : public ::testing::TestWithParam<StructureCase> {};

// Two checks work together. The reencode function fails if the decoded value differs from the
// sample, and the comparison here then requires the second encoding to match the first byte for
// byte.
TEST_P(Structures, RoundTripGivesTheSampleAndTheSameBytes) {
  const auto bytes = GetParam().encode_sample();
  auto again = GetParam().reencode(bytes);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, bytes);
}

TEST_P(Structures, EveryProperPrefixIsRefusedAsMalformed) {
  const auto bytes = GetParam().encode_sample();
  // Starts at zero bytes, the empty input, and stops one short of the full size, since the
  // complete encoding is valid. Each length is decoded afresh, so the cost grows with the square
  // of the encoding's size and large samples slow the test.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto decoded = GetParam().reencode(std::span<const std::uint8_t>(bytes.data(), n));
    ASSERT_FALSE(decoded) << "prefix of " << n << " bytes";
    EXPECT_EQ(status_name(status_of(decoded.error())), "BadDecodingError") << "prefix of " << n;
  }
}

// The name generator replaces gtest's running index, giving names such as
// Services/Structures.EveryProperPrefixIsRefusedAsMalformed/ReadRequest.
INSTANTIATE_TEST_SUITE_P(Services, Structures, ::testing::ValuesIn(all_structure_cases()),
                         [](const auto& info) { return info.param.name; });

// A round trip cannot notice an encoder and decoder that agree on a wrong field order or width.
// Fixed bytes can, so this test anchors the shared header, the strings and the arrays to the wire
// format.
TEST(Structures, GetEndpointsMessageHasTheHandWorkedLayout) {
  GetEndpointsRequest request;
  request.request_header.request_handle = 1;
  request.request_header.timeout_hint = 10000;
  request.endpoint_url = "opc.tcp://h";
  Writer w;
  // Unlike encode_to_bytes, which gives the structure alone, encode_message puts the encoding id
  // in front, so the expected bytes start with a NodeId.
  encode_message(w, request);
  // Numbers are little-endian: 428 is 0x01AC and gives AC 01, 10000 is 0x2710 and gives 10 27. The
  // URL has 11 characters, hence the length 0x0B. The null string is written as -1, but an empty
  // array as count 0. The empty additional header is a two-byte null NodeId and one encoding byte.
  // The total is 56 bytes.
  const std::vector<std::uint8_t> expected = {
      0x01, 0x00, 0xAC, 0x01,                          // encoding id 428, four-byte form
      0x00, 0x00,                                      // null authentication token
      0, 0, 0, 0, 0, 0, 0, 0,                          // timestamp
      0x01, 0, 0, 0,                                   // request handle
      0, 0, 0, 0,                                      // return diagnostics
      0xFF, 0xFF, 0xFF, 0xFF,                          // null audit entry id
      0x10, 0x27, 0, 0,                                // timeout hint 10000
      0x00, 0x00, 0x00,                                // empty additional header
      0x0B, 0, 0, 0, 'o', 'p', 'c', '.', 't', 'c', 'p', ':', '/', '/', 'h',
      0, 0, 0, 0,                                      // no locale ids
      0, 0, 0, 0};                                     // no profile uris
  EXPECT_EQ(w.bytes(), expected);
}

TEST(Structures, NullArraysDecodeAsEmpty) {
  // In a default request both arrays are empty and each is just a four-byte count, so the last
  // eight bytes are exactly those two counts. A field added after them would break this patching.
  auto bytes = encode_to_bytes(FindServersRequest{});
  // The last two fields are the arrays: make both null (-1).
  for (std::size_t i = bytes.size() - 8; i < bytes.size(); ++i) bytes[i] = 0xFF;
  // A null array becomes an empty one, so the difference is lost and encoding again would write 0
  // instead of -1. That is why this input has a test of its own and does not fit the round-trip
  // cases.
  auto decoded = decode_from_bytes<FindServersRequest>(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_TRUE(decoded->locale_ids.empty());
  EXPECT_TRUE(decoded->server_uris.empty());
}

TEST(ExtensionBodies, DecodeOnlyTheirOwnType) {
  const auto token = make_extension(AnonymousIdentityToken{"anonymous"});
  EXPECT_TRUE(holds<AnonymousIdentityToken>(token));
  EXPECT_FALSE(holds<UserNameIdentityToken>(token));
  auto decoded = decode_body<AnonymousIdentityToken>(token);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->policy_id, String{"anonymous"});
  // Asking for another type must give an error, not an attempt to read the body with the wrong
  // field table.
  auto wrong = decode_body<UserNameIdentityToken>(token);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(status_of(wrong.error()), status::BadDecodingError);

  // The body is a four-byte length and nine characters, 13 bytes. With one zero byte added the
  // policy id still decodes, but a byte is left over, and the body has to be refused for that.
  auto padded = token;
  padded.body += '\0';
  auto extra = decode_body<AnonymousIdentityToken>(padded);
  ASSERT_FALSE(extra);
  EXPECT_EQ(status_of(extra.error()), status::BadDecodingError);
}

TEST(EncodingIds, EveryRequestAndResponseIsFoundByItsId) {
  int requests = 0;
  // The fold runs once for each type in the tuple and uses the value only for its type. The lookup
  // returns true when the id is found, which adds one to the count, so a single missing id makes
  // the total fall short of the tuple's size.
  std::apply([&](auto... t) { ((requests += visit_encoding_id<RequestTypes>(
                                    decltype(t)::binary_encoding_id, [](auto) {})), ...); },
             RequestTypes{});
  EXPECT_EQ(requests, static_cast<int>(std::tuple_size_v<RequestTypes>));
  // An id outside the list has to be reported as not found, so that a caller can tell an unknown
  // message from one that was visited.
  EXPECT_FALSE(visit_encoding_id<RequestTypes>(631, [](auto) {}));
}

}  // namespace
}  // namespace qbx_opcua
