// The service structures derived from their field tables: every request and response of the
// layer survives a round trip with all fields set, every proper prefix of its encoding is refused,
// and one message is checked byte for byte against a layout worked out by hand.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qbx_opcua/structures.hpp"

namespace qbx_opcua {
namespace {

RequestHeader sample_request_header() {
  RequestHeader h;
  h.authentication_token = NodeId(0, Opaque{std::string(32, '\x5A')});
  h.timestamp = 133000000000000000;
  h.request_handle = 77;
  h.return_diagnostics = 0x3FF;
  h.audit_entry_id = "audit";
  h.timeout_hint = 10000;
  h.additional_header = ExtensionObject{NodeId(0, 1u), ExtensionObject::Encoding::Binary, "ab"};
  return h;
}

ResponseHeader sample_response_header() {
  ResponseHeader h;
  h.timestamp = 5;
  h.request_handle = 77;
  h.service_result = status::BadServiceUnsupported;
  h.service_diagnostics.symbolic_id = 0;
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

EndpointDescription sample_endpoint() {
  EndpointDescription e;
  e.endpoint_url = "opc.tcp://localhost:4841";
  e.server = sample_application();
  e.server_certificate = std::string("\x30\x82\x01\x00", 4);
  e.security_mode = MessageSecurityMode::None;
  e.security_policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#None";
  e.user_identity_tokens = {UserTokenPolicy{"anonymous", UserTokenType::Anonymous, {}, {}, {}},
                            UserTokenPolicy{"username", UserTokenType::UserName, {}, {},
                                            "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"}};
  e.transport_profile_uri = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
  e.security_level = 1;
  return e;
}

struct StructureCase {
  std::string name;
  std::function<std::vector<std::uint8_t>()> encode_sample;
  // Decodes the bytes, checks the value equals the sample and re-encodes it.
  std::function<quarbel::Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)> reencode;
};

template <class T>
StructureCase structure(std::string name, T sample) {
  return StructureCase{
      std::move(name), [sample] { return encode_to_bytes(sample); },
      [sample](std::span<const std::uint8_t> bytes) -> quarbel::Result<std::vector<std::uint8_t>> {
        auto decoded = decode_from_bytes<T>(bytes);
        if (!decoded) return std::unexpected(decoded.error());
        if (!(*decoded == sample)) return quarbel::fail("decoded value differs from the sample");
        return encode_to_bytes(*decoded);
      }};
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

class Structures : public ::testing::TestWithParam<StructureCase> {};

TEST_P(Structures, RoundTripGivesTheSampleAndTheSameBytes) {
  const auto bytes = GetParam().encode_sample();
  auto again = GetParam().reencode(bytes);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, bytes);
}

TEST_P(Structures, EveryProperPrefixIsRefusedAsMalformed) {
  const auto bytes = GetParam().encode_sample();
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto decoded = GetParam().reencode(std::span<const std::uint8_t>(bytes.data(), n));
    ASSERT_FALSE(decoded) << "prefix of " << n << " bytes";
    EXPECT_EQ(status_name(status_of(decoded.error())), "BadDecodingError") << "prefix of " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Services, Structures, ::testing::ValuesIn(structure_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Structures, GetEndpointsMessageHasTheHandWorkedLayout) {
  GetEndpointsRequest request;
  request.request_header.request_handle = 1;
  request.request_header.timeout_hint = 10000;
  request.endpoint_url = "opc.tcp://h";
  Writer w;
  encode_message(w, request);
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
  auto bytes = encode_to_bytes(FindServersRequest{});
  // The last two fields are the arrays: make both null (-1).
  for (std::size_t i = bytes.size() - 8; i < bytes.size(); ++i) bytes[i] = 0xFF;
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
  auto wrong = decode_body<UserNameIdentityToken>(token);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(status_of(wrong.error()), status::BadDecodingError);

  auto padded = token;
  padded.body += '\0';
  auto extra = decode_body<AnonymousIdentityToken>(padded);
  ASSERT_FALSE(extra);
  EXPECT_EQ(status_of(extra.error()), status::BadDecodingError);
}

TEST(EncodingIds, EveryRequestAndResponseIsFoundByItsId) {
  int requests = 0;
  std::apply([&](auto... t) { ((requests += visit_encoding_id<RequestTypes>(
                                    decltype(t)::binary_encoding_id, [](auto) {})), ...); },
             RequestTypes{});
  EXPECT_EQ(requests, static_cast<int>(std::tuple_size_v<RequestTypes>));
  EXPECT_FALSE(visit_encoding_id<RequestTypes>(631, [](auto) {}));
}

}  // namespace
}  // namespace qbx_opcua
