// The structures of the services: each is described once by its table of fields (wire name and
// member, in wire order), and its binary encoder and decoder are derived from that table.
//
// A structure that travels as a message body or inside an ExtensionObject carries the numeric
// id of its binary encoding (`binary_encoding_id`, namespace 0).
#pragma once

#include <cstdint>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "qbx_opcua/binary.hpp"
#include "qbx_opcua/types.hpp"

namespace qbx_opcua {

// One row of a structure's field table.
template <class T, class M>
struct Field {
  // Wire name in the protocol's camelCase spelling. The encode and decode templates below never
  // read it, so changing it alters no bytes; only the row's position and its member pointer matter
  // to them.
  const char* name;
  // M is deduced from the pointer, so a row written as Field{"name", &T::member} needs no template
  // arguments, and the member's type then picks the encode or decode overload.
  M T::*member;
};

// Satisfied by a type whose fields() can be called without an object. This selects the generic
// encoder and decoder below; the concept checks just that the call compiles, not that it returns a
// tuple of Field rows.
template <class T>
concept Structure = requires { T::fields(); };

// Narrows Structure to types that can stand alone. A type without an id, such as
// ChannelSecurityToken or EndpointDescription, still encodes as a member of another structure, but
// encode_message, make_extension and decode_body reject it at compile time.
template <class T>
concept EncodedStructure = Structure<T> && requires { T::binary_encoding_id; };

// Writes the members back to back, with no id, length or name around them. A member that is itself
// a Structure comes back to this template, so nesting is flattened into one run of bytes.
template <Structure T>
void encode(Writer& w, const T& v) {
  // The comma fold evaluates left to right, which is what makes the row order in fields() the byte
  // order. For ChannelSecurityToken that is channelId, tokenId, createdAt, revisedLifetime;
  // swapping two rows changes the format even if the members stay where they are.
  std::apply([&](const auto&... f) { (encode(w, v.*(f.member)), ...); }, T::fields());
}

// Fills `v` in place, member by member. On failure the members before the failing one already hold
// decoded values and later ones keep what they had, so a caller must discard `v` unless the status
// is good.
template <Structure T>
quarbel::Status decode(Reader& r, T& v) {
  // A refused enter() returns before any field is read and without a matching leave(). A nested
  // structure enters again while its parent is still open, so the calls nest as deep as the
  // structures do.
  if (auto s = r.enter(); !s) return s;
  quarbel::Status status;
  // The && fold stops at the first field that fails, and `status` keeps that field's error. If
  // timestamp fails in a RequestHeader, requestHandle and the rows after it are not read. The
  // fold's own bool is discarded because `status` already holds the outcome.
  std::apply([&](const auto&... f) { (void)((status = decode(r, v.*(f.member))) && ...); },
             T::fields());
  // Reached after success and after a failed field alike. Returning early from the field loop
  // would leave the reader's enter() unbalanced for whatever is decoded next.
  r.leave();
  return status;
}

// ---- Enumerations ----

enum class MessageSecurityMode : std::int32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };
// Issue asks for a new channel, Renew for a fresh token on a channel that already exists.
enum class SecurityTokenRequestType : std::int32_t { Issue = 0, Renew = 1 };
// The fixed 32-bit underlying type, shared by the enumerations here, matches the Int32 that the
// protocol uses for enumerations. It can also hold numbers without an enumerator, such as 7, so
// code that switches on a received value needs a path for those.
enum class ApplicationType : std::int32_t {
  Server = 0,
  Client = 1,
  ClientAndServer = 2,
  DiscoveryServer = 3
};
enum class UserTokenType : std::int32_t { Anonymous = 0, UserName = 1, Certificate = 2, IssuedToken = 3 };

// ---- Common headers ----

struct RequestHeader {
  // Identifies the binary encoding, not the data type. Being static and absent from fields(), it
  // is not written when the header is nested in a request; encode_message and make_extension put
  // the id of the outermost structure in front.
  static constexpr std::uint32_t binary_encoding_id = 391;
  // The token handed out in CreateSessionResponse::authentication_token, which ties a request to
  // its session. Requests made before a session exists carry a null NodeId.
  NodeId authentication_token;
  DateTime timestamp = 0;
  // Chosen by the client and returned in ResponseHeader::request_handle, so the client can pair a
  // response with its request.
  std::uint32_t request_handle = 0;
  // Bit mask of the diagnostics the client wants; 0 asks for none.
  std::uint32_t return_diagnostics = 0;
  String audit_entry_id;
  // Milliseconds the client is prepared to wait; 0 means it states no limit.
  std::uint32_t timeout_hint = 0;
  ExtensionObject additional_header;
  // A new member must also get a row here, at its place in the wire order. Without one it is
  // neither sent nor read, yet operator== still compares it, so a decoded copy would differ from
  // the original whenever the member is not at its default.
  static constexpr auto fields() {
    using T = RequestHeader;
    return std::tuple{Field{"authenticationToken", &T::authentication_token},
                      Field{"timestamp", &T::timestamp},
                      Field{"requestHandle", &T::request_handle},
                      Field{"returnDiagnostics", &T::return_diagnostics},
                      Field{"auditEntryId", &T::audit_entry_id},
                      Field{"timeoutHint", &T::timeout_hint},
                      Field{"additionalHeader", &T::additional_header}};
  }
  // Compares the members directly, not through fields(), so each member type must itself be
  // equality comparable.
  bool operator==(const RequestHeader&) const = default;
};

struct ResponseHeader {
  static constexpr std::uint32_t binary_encoding_id = 394;
  DateTime timestamp = 0;
  std::uint32_t request_handle = 0;
  // Outcome of the service call as a whole. Services that report on several items carry further
  // codes in their own lists, as ActivateSessionResponse::results does.
  StatusCode service_result = status::Good;
  DiagnosticInfo service_diagnostics;
  // Strings that diagnostic records refer to by index, so their order matters.
  std::vector<String> string_table;
  ExtensionObject additional_header;
  static constexpr auto fields() {
    using T = ResponseHeader;
    return std::tuple{Field{"timestamp", &T::timestamp},
                      Field{"requestHandle", &T::request_handle},
                      Field{"serviceResult", &T::service_result},
                      Field{"serviceDiagnostics", &T::service_diagnostics},
                      Field{"stringTable", &T::string_table},
                      Field{"additionalHeader", &T::additional_header}};
  }
  bool operator==(const ResponseHeader&) const = default;
};

// Sent in place of the regular response when a service fails. It has nothing but the header, so
// the reason is in service_result and the client recognises the case by the encoding id 397.
struct ServiceFault {
  static constexpr std::uint32_t binary_encoding_id = 397;
  ResponseHeader response_header;
  static constexpr auto fields() {
    return std::tuple{Field{"responseHeader", &ServiceFault::response_header}};
  }
  bool operator==(const ServiceFault&) const = default;
};

// ---- Secure channel ----

struct ChannelSecurityToken {
  // Stays the same when the channel is renewed, whereas token_id changes with each new token.
  std::uint32_t channel_id = 0;
  std::uint32_t token_id = 0;
  DateTime created_at = 0;
  // The lifetime the server grants, which may differ from
  // OpenSecureChannelRequest::requested_lifetime; the client has to renew by this one.
  std::uint32_t revised_lifetime = 0;  // ms
  static constexpr auto fields() {
    using T = ChannelSecurityToken;
    return std::tuple{Field{"channelId", &T::channel_id}, Field{"tokenId", &T::token_id},
                      Field{"createdAt", &T::created_at},
                      Field{"revisedLifetime", &T::revised_lifetime}};
  }
  bool operator==(const ChannelSecurityToken&) const = default;
};

struct OpenSecureChannelRequest {
  // In the request and response pairs of this header the response id is the request id plus 3,
  // here 446 and 449. Nothing computes one from the other, so both constants must be right on
  // their own.
  static constexpr std::uint32_t binary_encoding_id = 446;
  RequestHeader request_header;
  std::uint32_t client_protocol_version = 0;
  // With Renew, the request refers to the channel it arrives on and asks for a new token there.
  SecurityTokenRequestType request_type = SecurityTokenRequestType::Issue;
  MessageSecurityMode security_mode = MessageSecurityMode::None;
  ByteString client_nonce;
  std::uint32_t requested_lifetime = 0;  // ms
  static constexpr auto fields() {
    using T = OpenSecureChannelRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"clientProtocolVersion", &T::client_protocol_version},
                      Field{"requestType", &T::request_type},
                      Field{"securityMode", &T::security_mode},
                      Field{"clientNonce", &T::client_nonce},
                      Field{"requestedLifetime", &T::requested_lifetime}};
  }
  bool operator==(const OpenSecureChannelRequest&) const = default;
};

struct OpenSecureChannelResponse {
  static constexpr std::uint32_t binary_encoding_id = 449;
  ResponseHeader response_header;
  std::uint32_t server_protocol_version = 0;
  ChannelSecurityToken security_token;
  ByteString server_nonce;
  static constexpr auto fields() {
    using T = OpenSecureChannelResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"serverProtocolVersion", &T::server_protocol_version},
                      Field{"securityToken", &T::security_token},
                      Field{"serverNonce", &T::server_nonce}};
  }
  bool operator==(const OpenSecureChannelResponse&) const = default;
};

struct CloseSecureChannelRequest {
  static constexpr std::uint32_t binary_encoding_id = 452;
  RequestHeader request_header;
  static constexpr auto fields() {
    return std::tuple{Field{"requestHeader", &CloseSecureChannelRequest::request_header}};
  }
  bool operator==(const CloseSecureChannelRequest&) const = default;
};

struct CloseSecureChannelResponse {
  static constexpr std::uint32_t binary_encoding_id = 455;
  ResponseHeader response_header;
  static constexpr auto fields() {
    return std::tuple{Field{"responseHeader", &CloseSecureChannelResponse::response_header}};
  }
  bool operator==(const CloseSecureChannelResponse&) const = default;
};

// ---- Discovery ----

struct ApplicationDescription {
  String application_uri;
  String product_uri;
  LocalizedText application_name;
  // The default describes a server. A client that fills CreateSessionRequest::client_description
  // with this same type has to set its own kind.
  ApplicationType application_type = ApplicationType::Server;
  String gateway_server_uri;
  String discovery_profile_uri;
  std::vector<String> discovery_urls;
  static constexpr auto fields() {
    using T = ApplicationDescription;
    return std::tuple{Field{"applicationUri", &T::application_uri},
                      Field{"productUri", &T::product_uri},
                      Field{"applicationName", &T::application_name},
                      Field{"applicationType", &T::application_type},
                      Field{"gatewayServerUri", &T::gateway_server_uri},
                      Field{"discoveryProfileUri", &T::discovery_profile_uri},
                      Field{"discoveryUrls", &T::discovery_urls}};
  }
  bool operator==(const ApplicationDescription&) const = default;
};

struct UserTokenPolicy {
  // The client repeats this id in the policy_id of its identity token, which tells the server
  // which of the offered policies the token follows.
  String policy_id;
  UserTokenType token_type = UserTokenType::Anonymous;
  String issued_token_type;
  String issuer_endpoint_url;
  // Independent of the endpoint's own security_policy_uri. This is how a password can travel
  // encrypted over a channel whose policy is None.
  String security_policy_uri;
  static constexpr auto fields() {
    using T = UserTokenPolicy;
    return std::tuple{Field{"policyId", &T::policy_id}, Field{"tokenType", &T::token_type},
                      Field{"issuedTokenType", &T::issued_token_type},
                      Field{"issuerEndpointUrl", &T::issuer_endpoint_url},
                      Field{"securityPolicyUri", &T::security_policy_uri}};
  }
  bool operator==(const UserTokenPolicy&) const = default;
};

struct EndpointDescription {
  String endpoint_url;
  ApplicationDescription server;
  ByteString server_certificate;
  MessageSecurityMode security_mode = MessageSecurityMode::None;
  String security_policy_uri;
  std::vector<UserTokenPolicy> user_identity_tokens;
  String transport_profile_uri;
  // Relative rank among a server's endpoints, higher being stronger. It is a single byte on the
  // wire, so its type must stay 8 bits wide.
  std::uint8_t security_level = 0;
  static constexpr auto fields() {
    using T = EndpointDescription;
    return std::tuple{Field{"endpointUrl", &T::endpoint_url}, Field{"server", &T::server},
                      Field{"serverCertificate", &T::server_certificate},
                      Field{"securityMode", &T::security_mode},
                      Field{"securityPolicyUri", &T::security_policy_uri},
                      Field{"userIdentityTokens", &T::user_identity_tokens},
                      Field{"transportProfileUri", &T::transport_profile_uri},
                      Field{"securityLevel", &T::security_level}};
  }
  bool operator==(const EndpointDescription&) const = default;
};

struct GetEndpointsRequest {
  static constexpr std::uint32_t binary_encoding_id = 428;
  RequestHeader request_header;
  String endpoint_url;
  std::vector<String> locale_ids;
  // Transport profiles the client accepts; an empty list asks for all endpoints.
  std::vector<String> profile_uris;
  static constexpr auto fields() {
    using T = GetEndpointsRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"endpointUrl", &T::endpoint_url}, Field{"localeIds", &T::locale_ids},
                      Field{"profileUris", &T::profile_uris}};
  }
  bool operator==(const GetEndpointsRequest&) const = default;
};

struct GetEndpointsResponse {
  static constexpr std::uint32_t binary_encoding_id = 431;
  ResponseHeader response_header;
  std::vector<EndpointDescription> endpoints;
  static constexpr auto fields() {
    using T = GetEndpointsResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"endpoints", &T::endpoints}};
  }
  bool operator==(const GetEndpointsResponse&) const = default;
};

struct FindServersRequest {
  static constexpr std::uint32_t binary_encoding_id = 422;
  RequestHeader request_header;
  String endpoint_url;
  std::vector<String> locale_ids;
  // Restricts the answer to the listed servers; an empty list asks for all known ones.
  std::vector<String> server_uris;
  static constexpr auto fields() {
    using T = FindServersRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"endpointUrl", &T::endpoint_url}, Field{"localeIds", &T::locale_ids},
                      Field{"serverUris", &T::server_uris}};
  }
  bool operator==(const FindServersRequest&) const = default;
};

struct FindServersResponse {
  static constexpr std::uint32_t binary_encoding_id = 425;
  ResponseHeader response_header;
  std::vector<ApplicationDescription> servers;
  static constexpr auto fields() {
    using T = FindServersResponse;
    return std::tuple{Field{"responseHeader", &T::response_header}, Field{"servers", &T::servers}};
  }
  bool operator==(const FindServersResponse&) const = default;
};

// ---- Sessions ----

struct SignedSoftwareCertificate {
  ByteString certificate_data;
  ByteString signature;
  static constexpr auto fields() {
    using T = SignedSoftwareCertificate;
    return std::tuple{Field{"certificateData", &T::certificate_data},
                      Field{"signature", &T::signature}};
  }
  bool operator==(const SignedSoftwareCertificate&) const = default;
};

// Used for the server's, the client's and the user token's signature alike; the member that holds
// it decides what was signed.
struct SignatureData {
  String algorithm;
  ByteString signature;
  static constexpr auto fields() {
    using T = SignatureData;
    return std::tuple{Field{"algorithm", &T::algorithm}, Field{"signature", &T::signature}};
  }
  bool operator==(const SignatureData&) const = default;
};

struct CreateSessionRequest {
  static constexpr std::uint32_t binary_encoding_id = 461;
  RequestHeader request_header;
  ApplicationDescription client_description;
  String server_uri;
  String endpoint_url;
  String session_name;
  ByteString client_nonce;
  ByteString client_certificate;
  // A double, unlike the UInt32 lifetimes of the channel, so a decoded value can be fractional,
  // negative or NaN. A NaN also makes two otherwise equal requests compare unequal.
  double requested_session_timeout = 0;  // ms
  // 0 means the client sets no limit.
  std::uint32_t max_response_message_size = 0;
  static constexpr auto fields() {
    using T = CreateSessionRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"clientDescription", &T::client_description},
                      Field{"serverUri", &T::server_uri}, Field{"endpointUrl", &T::endpoint_url},
                      Field{"sessionName", &T::session_name},
                      Field{"clientNonce", &T::client_nonce},
                      Field{"clientCertificate", &T::client_certificate},
                      Field{"requestedSessionTimeout", &T::requested_session_timeout},
                      Field{"maxResponseMessageSize", &T::max_response_message_size}};
  }
  bool operator==(const CreateSessionRequest&) const = default;
};

struct CreateSessionResponse {
  static constexpr std::uint32_t binary_encoding_id = 464;
  ResponseHeader response_header;
  // Identifies the session openly, for example in diagnostics. It is authentication_token, not
  // this id, that later requests carry in their header, and that token should be kept secret.
  NodeId session_id;
  NodeId authentication_token;
  double revised_session_timeout = 0;  // ms
  // The client appends this nonce to the password before encrypting it, and
  // ServerKey::decrypt_secret checks for it at the end of the plaintext. The server therefore has
  // to remember the value it sent until the session is activated.
  ByteString server_nonce;
  ByteString server_certificate;
  std::vector<EndpointDescription> server_endpoints;
  std::vector<SignedSoftwareCertificate> server_software_certificates;
  SignatureData server_signature;
  std::uint32_t max_request_message_size = 0;
  static constexpr auto fields() {
    using T = CreateSessionResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"sessionId", &T::session_id},
                      Field{"authenticationToken", &T::authentication_token},
                      Field{"revisedSessionTimeout", &T::revised_session_timeout},
                      Field{"serverNonce", &T::server_nonce},
                      Field{"serverCertificate", &T::server_certificate},
                      Field{"serverEndpoints", &T::server_endpoints},
                      Field{"serverSoftwareCertificates", &T::server_software_certificates},
                      Field{"serverSignature", &T::server_signature},
                      Field{"maxRequestMessageSize", &T::max_request_message_size}};
  }
  bool operator==(const CreateSessionResponse&) const = default;
};

struct ActivateSessionRequest {
  static constexpr std::uint32_t binary_encoding_id = 467;
  RequestHeader request_header;
  SignatureData client_signature;
  std::vector<SignedSoftwareCertificate> client_software_certificates;
  std::vector<String> locale_ids;
  // Wraps one of the identity token structures below. Test the kind with holds<T>() and unpack it
  // with decode_body<T>().
  ExtensionObject user_identity_token;
  SignatureData user_token_signature;
  static constexpr auto fields() {
    using T = ActivateSessionRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"clientSignature", &T::client_signature},
                      Field{"clientSoftwareCertificates", &T::client_software_certificates},
                      Field{"localeIds", &T::locale_ids},
                      Field{"userIdentityToken", &T::user_identity_token},
                      Field{"userTokenSignature", &T::user_token_signature}};
  }
  bool operator==(const ActivateSessionRequest&) const = default;
};

struct ActivateSessionResponse {
  static constexpr std::uint32_t binary_encoding_id = 470;
  ResponseHeader response_header;
  // Replaces the nonce from CreateSession or the previous activation; the next activation of the
  // session must use this one.
  ByteString server_nonce;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = ActivateSessionResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"serverNonce", &T::server_nonce}, Field{"results", &T::results},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const ActivateSessionResponse&) const = default;
};

struct CloseSessionRequest {
  static constexpr std::uint32_t binary_encoding_id = 473;
  RequestHeader request_header;
  bool delete_subscriptions = false;
  static constexpr auto fields() {
    using T = CloseSessionRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"deleteSubscriptions", &T::delete_subscriptions}};
  }
  bool operator==(const CloseSessionRequest&) const = default;
};

struct CloseSessionResponse {
  static constexpr std::uint32_t binary_encoding_id = 476;
  ResponseHeader response_header;
  static constexpr auto fields() {
    return std::tuple{Field{"responseHeader", &CloseSessionResponse::response_header}};
  }
  bool operator==(const CloseSessionResponse&) const = default;
};

// ---- Identity tokens (bodies of ActivateSessionRequest::user_identity_token) ----

struct AnonymousIdentityToken {
  static constexpr std::uint32_t binary_encoding_id = 321;
  String policy_id;
  static constexpr auto fields() {
    return std::tuple{Field{"policyId", &AnonymousIdentityToken::policy_id}};
  }
  bool operator==(const AnonymousIdentityToken&) const = default;
};

struct UserNameIdentityToken {
  static constexpr std::uint32_t binary_encoding_id = 324;
  String policy_id;
  String user_name;
  ByteString password;  // encrypted as encryption_algorithm names; in the clear when it is null
  // For a password encrypted under Basic256Sha256 this is rsa_oaep_uri, and the password member is
  // the blob for ServerKey::decrypt_secret. The length field in the plaintext covers password and
  // nonce but not itself: 8 password bytes and a 32-byte nonce give 40, in a plaintext of 44
  // bytes.
  String encryption_algorithm;
  static constexpr auto fields() {
    using T = UserNameIdentityToken;
    return std::tuple{Field{"policyId", &T::policy_id}, Field{"userName", &T::user_name},
                      Field{"password", &T::password},
                      Field{"encryptionAlgorithm", &T::encryption_algorithm}};
  }
  bool operator==(const UserNameIdentityToken&) const = default;
};

struct X509IdentityToken {
  static constexpr std::uint32_t binary_encoding_id = 327;
  String policy_id;
  ByteString certificate_data;
  static constexpr auto fields() {
    using T = X509IdentityToken;
    return std::tuple{Field{"policyId", &T::policy_id},
                      Field{"certificateData", &T::certificate_data}};
  }
  bool operator==(const X509IdentityToken&) const = default;
};

struct IssuedIdentityToken {
  static constexpr std::uint32_t binary_encoding_id = 940;
  String policy_id;
  ByteString token_data;
  String encryption_algorithm;
  static constexpr auto fields() {
    using T = IssuedIdentityToken;
    return std::tuple{Field{"policyId", &T::policy_id}, Field{"tokenData", &T::token_data},
                      Field{"encryptionAlgorithm", &T::encryption_algorithm}};
  }
  bool operator==(const IssuedIdentityToken&) const = default;
};

// The requests a server of this layer answers, and the responses it sends.
using RequestTypes =
    std::tuple<OpenSecureChannelRequest, CloseSecureChannelRequest, GetEndpointsRequest,
               FindServersRequest, CreateSessionRequest, ActivateSessionRequest,
               CloseSessionRequest>;
using ResponseTypes =
    std::tuple<ServiceFault, OpenSecureChannelResponse, CloseSecureChannelResponse,
               GetEndpointsResponse, FindServersResponse, CreateSessionResponse,
               ActivateSessionResponse, CloseSessionResponse>;

// Calls f(T{}) for the type of `Types` whose binary encoding id is `id`; false when none is.
template <class Types, class F>
bool visit_encoding_id(std::uint32_t id, F&& f) {
  // Types{} builds one default value of each listed type just to carry the types into the lambda.
  // Each must therefore be default constructible and copyable, and `f` must compile for all of
  // them, though it is called for one at most.
  return std::apply(
      [&](auto... types) {
        // The || fold tries the types in tuple order and stops at the first match; the comma drops
        // f's result and yields true. With RequestTypes and id 428, the ids 446 and 452 fail,
        // GetEndpointsRequest matches, f gets an empty one, and the remaining types are not
        // tested. If two types shared an id, only the first would be reached.
        return ((decltype(types)::binary_encoding_id == id ? (f(decltype(types){}), true) : false) ||
                ...);
      },
      Types{});
}

// A message body: the NodeId of the structure's encoding, then the structure.
template <EncodedStructure T>
void encode_message(Writer& w, const T& v) {
  // The id comes first so that a receiver can read it alone and choose the type, for instance with
  // visit_encoding_id. That function compares just the number, so the namespace, 0 here, is for
  // the receiver to check.
  encode(w, NodeId(0, T::binary_encoding_id));
  encode(w, v);
}

// The body of an ExtensionObject holding `v`.
template <EncodedStructure T>
ExtensionObject make_extension(const T& v) {
  ExtensionObject e;
  // The type is recorded here and not in the body, which is why the body below is built from the
  // structure alone and not with encode_message.
  e.type_id = NodeId(0, T::binary_encoding_id);
  // Must be set along with type_id, since holds() tests both and would otherwise refuse the
  // object.
  e.encoding = ExtensionObject::Encoding::Binary;
  const auto bytes = encode_to_bytes(v);
  // Copies the bytes into the body, so the result does not depend on `v` or on the temporary
  // buffer.
  e.body.assign(bytes.begin(), bytes.end());
  return e;
}

// True when `e` holds a binary body of type T.
template <EncodedStructure T>
bool holds(const ExtensionObject& e) {
  // Looks at the labels only. A true result says which type the sender claims, not that the body
  // decodes, so decode_body can still fail afterwards.
  return e.encoding == ExtensionObject::Encoding::Binary && e.type_id == NodeId(0, T::binary_encoding_id);
}

// The structure in a binary ExtensionObject body; BadDecodingError when it is of another type or
// does not fill the body exactly.
template <EncodedStructure T>
quarbel::Result<T> decode_body(const ExtensionObject& e, DecodeLimits limits = {}) {
  // Encoded structures carry no type mark of their own, so bytes of another type might happen to
  // decode as T. Checking the label first keeps such a body from being misread.
  if (!holds<T>(e)) return fault(status::BadDecodingError, "the body is not of the expected type");
  // Views the body's characters as unsigned bytes without copying. The span made from it borrows
  // from `e`, which must stay alive and unchanged until decoding ends.
  const auto* data = reinterpret_cast<const std::uint8_t*>(e.body.data());
  return decode_from_bytes<T>(std::span<const std::uint8_t>(data, e.body.size()), limits);
}

}  // namespace qbx_opcua
