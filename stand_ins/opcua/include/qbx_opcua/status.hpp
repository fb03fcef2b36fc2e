// Status codes of the OPC UA binary protocol and the errors that carry them.
//
// Every failure of the protocol layer is a quarbel::Error whose message begins with the symbolic
// name of a status code, then ": " and a detail ("BadDecodingError: string length 12 exceeds the 3
// bytes left"). status_of() recovers the code, so a caller can answer a peer with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quarbel/result.hpp"

namespace qbx_opcua {

using StatusCode = std::uint32_t;

namespace status {
inline constexpr StatusCode Good = 0x00000000;
inline constexpr StatusCode BadUnexpectedError = 0x80010000;
inline constexpr StatusCode BadInternalError = 0x80020000;
inline constexpr StatusCode BadOutOfMemory = 0x80030000;
inline constexpr StatusCode BadResourceUnavailable = 0x80040000;
inline constexpr StatusCode BadCommunicationError = 0x80050000;
inline constexpr StatusCode BadEncodingError = 0x80060000;
inline constexpr StatusCode BadDecodingError = 0x80070000;
inline constexpr StatusCode BadEncodingLimitsExceeded = 0x80080000;
inline constexpr StatusCode BadTimeout = 0x800A0000;
inline constexpr StatusCode BadServiceUnsupported = 0x800B0000;
inline constexpr StatusCode BadShutdown = 0x800C0000;
inline constexpr StatusCode BadNothingToDo = 0x800F0000;
inline constexpr StatusCode BadTooManyOperations = 0x80100000;
inline constexpr StatusCode BadDataTypeIdUnknown = 0x80110000;
inline constexpr StatusCode BadCertificateInvalid = 0x80120000;
inline constexpr StatusCode BadSecurityChecksFailed = 0x80130000;
inline constexpr StatusCode BadUserAccessDenied = 0x801F0000;
inline constexpr StatusCode BadIdentityTokenInvalid = 0x80200000;
inline constexpr StatusCode BadIdentityTokenRejected = 0x80210000;
inline constexpr StatusCode BadSecureChannelIdInvalid = 0x80220000;
inline constexpr StatusCode BadNonceInvalid = 0x80240000;
inline constexpr StatusCode BadSessionIdInvalid = 0x80250000;
inline constexpr StatusCode BadSessionClosed = 0x80260000;
inline constexpr StatusCode BadSessionNotActivated = 0x80270000;
inline constexpr StatusCode BadSubscriptionIdInvalid = 0x80280000;
inline constexpr StatusCode BadRequestHeaderInvalid = 0x802A0000;
inline constexpr StatusCode BadTimestampsToReturnInvalid = 0x802B0000;
inline constexpr StatusCode BadNodeIdInvalid = 0x80330000;
inline constexpr StatusCode BadNodeIdUnknown = 0x80340000;
inline constexpr StatusCode BadAttributeIdInvalid = 0x80350000;
inline constexpr StatusCode BadIndexRangeInvalid = 0x80360000;
inline constexpr StatusCode BadIndexRangeNoData = 0x80370000;
inline constexpr StatusCode BadDataEncodingInvalid = 0x80380000;
inline constexpr StatusCode BadDataEncodingUnsupported = 0x80390000;
inline constexpr StatusCode BadNotReadable = 0x803A0000;
inline constexpr StatusCode BadNotWritable = 0x803B0000;
inline constexpr StatusCode BadOutOfRange = 0x803C0000;
inline constexpr StatusCode BadNotSupported = 0x803D0000;
inline constexpr StatusCode BadMonitoringModeInvalid = 0x80410000;
inline constexpr StatusCode BadMonitoredItemIdInvalid = 0x80420000;
inline constexpr StatusCode BadMonitoredItemFilterInvalid = 0x80430000;
inline constexpr StatusCode BadMonitoredItemFilterUnsupported = 0x80440000;
inline constexpr StatusCode BadFilterNotAllowed = 0x80450000;
inline constexpr StatusCode BadContinuationPointInvalid = 0x804A0000;
inline constexpr StatusCode BadNoContinuationPoints = 0x804B0000;
inline constexpr StatusCode BadReferenceTypeIdInvalid = 0x804C0000;
inline constexpr StatusCode BadBrowseDirectionInvalid = 0x804D0000;
inline constexpr StatusCode BadRequestTypeInvalid = 0x80530000;
inline constexpr StatusCode BadSecurityModeRejected = 0x80540000;
inline constexpr StatusCode BadSecurityPolicyRejected = 0x80550000;
inline constexpr StatusCode BadTooManySessions = 0x80560000;
inline constexpr StatusCode BadParentNodeIdInvalid = 0x805B0000;
inline constexpr StatusCode BadReferenceNotAllowed = 0x805C0000;
inline constexpr StatusCode BadNodeIdExists = 0x805E0000;
inline constexpr StatusCode BadNodeClassInvalid = 0x805F0000;
inline constexpr StatusCode BadBrowseNameInvalid = 0x80600000;
inline constexpr StatusCode BadNodeAttributesInvalid = 0x80620000;
inline constexpr StatusCode BadTypeDefinitionInvalid = 0x80630000;
inline constexpr StatusCode BadViewIdUnknown = 0x806B0000;
inline constexpr StatusCode BadNoMatch = 0x806F0000;
inline constexpr StatusCode BadMaxAgeInvalid = 0x80700000;
inline constexpr StatusCode BadWriteNotSupported = 0x80730000;
inline constexpr StatusCode BadTypeMismatch = 0x80740000;
inline constexpr StatusCode BadMethodInvalid = 0x80750000;
inline constexpr StatusCode BadTooManySubscriptions = 0x80770000;
inline constexpr StatusCode BadTooManyPublishRequests = 0x80780000;
inline constexpr StatusCode BadNoSubscription = 0x80790000;
inline constexpr StatusCode BadSequenceNumberUnknown = 0x807A0000;
inline constexpr StatusCode BadMessageNotAvailable = 0x807B0000;
inline constexpr StatusCode BadTcpServerTooBusy = 0x807D0000;
inline constexpr StatusCode BadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr StatusCode BadTcpSecureChannelUnknown = 0x807F0000;
inline constexpr StatusCode BadTcpMessageTooLarge = 0x80800000;
inline constexpr StatusCode BadTcpNotEnoughResources = 0x80810000;
inline constexpr StatusCode BadTcpInternalError = 0x80820000;
inline constexpr StatusCode BadTcpEndpointUrlInvalid = 0x80830000;
inline constexpr StatusCode BadRequestTimeout = 0x80850000;
inline constexpr StatusCode BadSecureChannelClosed = 0x80860000;
inline constexpr StatusCode BadSecureChannelTokenUnknown = 0x80870000;
inline constexpr StatusCode BadSequenceNumberInvalid = 0x80880000;
inline constexpr StatusCode BadDeadbandFilterInvalid = 0x808E0000;
inline constexpr StatusCode BadConnectionClosed = 0x80AE0000;
inline constexpr StatusCode BadInvalidState = 0x80AF0000;
inline constexpr StatusCode BadRequestTooLarge = 0x80B80000;
inline constexpr StatusCode BadResponseTooLarge = 0x80B90000;
inline constexpr StatusCode BadProtocolVersionUnsupported = 0x80BE0000;
inline constexpr StatusCode BadTooManyMonitoredItems = 0x80DB0000;
inline constexpr StatusCode BadRequestNotAllowed = 0x80E40000;
}  // namespace status

// The symbolic name of a code ("BadDecodingError"); "0x%08X" for a code this layer does not name.
std::string status_name(StatusCode code);

// The code named by a symbolic name, or BadUnexpectedError for a name this layer does not know.
StatusCode status_from_name(std::string_view name);

// A failure carrying a status code: the message is "<name>: <detail>".
std::unexpected<quarbel::Error> fault(StatusCode code, std::string_view detail);

// The status code at the head of an error's message; BadUnexpectedError when it names none.
StatusCode status_of(const quarbel::Error& error);

// True for the severity Bad (the two top bits 10).
constexpr bool is_bad(StatusCode code) { return (code >> 30) == 2; }

}  // namespace qbx_opcua
