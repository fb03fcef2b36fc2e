/*
 * Turns status codes into their names and back, and uses those names to carry a code inside a
 * quarbel::Error. The fault function writes the name, a colon and the detail into the error
 * message, and status_of cuts the message at the first colon and looks the name up again. Both
 * directions search one table, so a code survives the round trip only if it is listed there; other
 * codes come back as BadUnexpectedError.
 */
#include "qbx_opcua/status.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace qbx_opcua {
namespace {

// The stringized token and the constant come from the same argument, so a name in the table cannot
// drift from the constant it stands for.
#define QBX_STATUS(name) std::pair<std::string_view, StatusCode>{#name, status::name}
// The array size is deduced from the entries, so adding a code takes one line. Both lookups scan
// from the front and stop at the first match, so order matters only if a name or value is
// repeated.
constexpr std::array status_table{
    QBX_STATUS(Good),
    QBX_STATUS(BadUnexpectedError),
    QBX_STATUS(BadInternalError),
    QBX_STATUS(BadOutOfMemory),
    QBX_STATUS(BadResourceUnavailable),
    QBX_STATUS(BadCommunicationError),
    QBX_STATUS(BadEncodingError),
    QBX_STATUS(BadDecodingError),
    QBX_STATUS(BadEncodingLimitsExceeded),
    QBX_STATUS(BadTimeout),
    QBX_STATUS(BadServiceUnsupported),
    QBX_STATUS(BadShutdown),
    QBX_STATUS(BadNothingToDo),
    QBX_STATUS(BadTooManyOperations),
    QBX_STATUS(BadDataTypeIdUnknown),
    QBX_STATUS(BadCertificateInvalid),
    QBX_STATUS(BadSecurityChecksFailed),
    QBX_STATUS(BadUserAccessDenied),
    QBX_STATUS(BadIdentityTokenInvalid),
    QBX_STATUS(BadIdentityTokenRejected),
    QBX_STATUS(BadSecureChannelIdInvalid),
    QBX_STATUS(BadNonceInvalid),
    QBX_STATUS(BadSessionIdInvalid),
    QBX_STATUS(BadSessionClosed),
    QBX_STATUS(BadSessionNotActivated),
    QBX_STATUS(BadSubscriptionIdInvalid),
    QBX_STATUS(BadRequestHeaderInvalid),
    QBX_STATUS(BadTimestampsToReturnInvalid),
    QBX_STATUS(BadNodeIdInvalid),
    QBX_STATUS(BadNodeIdUnknown),
    QBX_STATUS(BadAttributeIdInvalid),
    QBX_STATUS(BadIndexRangeInvalid),
    QBX_STATUS(BadIndexRangeNoData),
    QBX_STATUS(BadDataEncodingInvalid),
    QBX_STATUS(BadDataEncodingUnsupported),
    QBX_STATUS(BadNotReadable),
    QBX_STATUS(BadNotWritable),
    QBX_STATUS(BadOutOfRange),
    QBX_STATUS(BadNotSupported),
    QBX_STATUS(BadMonitoringModeInvalid),
    QBX_STATUS(BadMonitoredItemIdInvalid),
    QBX_STATUS(BadMonitoredItemFilterInvalid),
    QBX_STATUS(BadMonitoredItemFilterUnsupported),
    QBX_STATUS(BadFilterNotAllowed),
    QBX_STATUS(BadContinuationPointInvalid),
    QBX_STATUS(BadNoContinuationPoints),
    QBX_STATUS(BadReferenceTypeIdInvalid),
    QBX_STATUS(BadBrowseDirectionInvalid),
    QBX_STATUS(BadRequestTypeInvalid),
    QBX_STATUS(BadSecurityModeRejected),
    QBX_STATUS(BadSecurityPolicyRejected),
    QBX_STATUS(BadTooManySessions),
    QBX_STATUS(BadParentNodeIdInvalid),
    QBX_STATUS(BadReferenceNotAllowed),
    QBX_STATUS(BadNodeIdExists),
    QBX_STATUS(BadNodeClassInvalid),
    QBX_STATUS(BadBrowseNameInvalid),
    QBX_STATUS(BadNodeAttributesInvalid),
    QBX_STATUS(BadTypeDefinitionInvalid),
    QBX_STATUS(BadViewIdUnknown),
    QBX_STATUS(BadNoMatch),
    QBX_STATUS(BadMaxAgeInvalid),
    QBX_STATUS(BadWriteNotSupported),
    QBX_STATUS(BadTypeMismatch),
    QBX_STATUS(BadMethodInvalid),
    QBX_STATUS(BadTooManySubscriptions),
    QBX_STATUS(BadTooManyPublishRequests),
    QBX_STATUS(BadNoSubscription),
    QBX_STATUS(BadSequenceNumberUnknown),
    QBX_STATUS(BadMessageNotAvailable),
    QBX_STATUS(BadTcpServerTooBusy),
    QBX_STATUS(BadTcpMessageTypeInvalid),
    QBX_STATUS(BadTcpSecureChannelUnknown),
    QBX_STATUS(BadTcpMessageTooLarge),
    QBX_STATUS(BadTcpNotEnoughResources),
    QBX_STATUS(BadTcpInternalError),
    QBX_STATUS(BadTcpEndpointUrlInvalid),
    QBX_STATUS(BadRequestTimeout),
    QBX_STATUS(BadSecureChannelClosed),
    QBX_STATUS(BadSecureChannelTokenUnknown),
    QBX_STATUS(BadSequenceNumberInvalid),
    QBX_STATUS(BadDeadbandFilterInvalid),
    QBX_STATUS(BadConnectionClosed),
    QBX_STATUS(BadInvalidState),
    QBX_STATUS(BadRequestTooLarge),
    QBX_STATUS(BadResponseTooLarge),
    QBX_STATUS(BadProtocolVersionUnsupported),
    QBX_STATUS(BadTooManyMonitoredItems),
    QBX_STATUS(BadRequestNotAllowed),
};
#undef QBX_STATUS

}  // namespace

// A code that is not in the table is rendered as hex instead of failing, so the result is never
// empty.
std::string status_name(StatusCode code) {
  for (const auto& [name, value] : status_table)
    if (value == code) return std::string(name);
  // The fallback text takes ten characters and a terminator, which fits: 0x1234 becomes
  // "0x00001234".
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

StatusCode status_from_name(std::string_view name) {
  for (const auto& [known, value] : status_table)
    if (known == name) return value;
  // Hex text made by status_name also ends here, since only table names are matched.
  return status::BadUnexpectedError;
}

// The name must come first and be followed by a colon, because status_of reads the code back from
// that prefix.
std::unexpected<quarbel::Error> fault(StatusCode code, std::string_view detail) {
  std::string message = status_name(code);
  message += ": ";
  message += detail;
  return quarbel::fail(std::move(message));
}

// For "BadTimeout: no reply" the lookup gets "BadTimeout". Without a colon, find returns npos and
// substr keeps the whole message, so a bare name works too.
StatusCode status_of(const quarbel::Error& error) {
  std::string_view message = error.message;
  return status_from_name(message.substr(0, message.find(':')));
}

}  // namespace qbx_opcua
