// Encodes a table of values with node-opcua's own encoders and writes one JSON object per line:
// {"name": ..., "kind": "Variant" | "DataValue" | "DiagnosticInfo" | "Message", "hex": ...}.
// A "Message" is a service structure preceded by the NodeId of its binary encoding.
// A case whose encoding fails is written as {"name": ..., "error": ...}.
"use strict";
const { BinaryStream } = require("node-opcua-binary-stream");
const { Variant, DataType, VariantArrayType } = require("node-opcua-variant");
const { DataValue } = require("node-opcua-data-value");
const { DiagnosticInfo } = require("node-opcua-data-model");
const { StatusCodes } = require("node-opcua-status-code");
const { resolveNodeId, NodeId, NodeIdType, ExpandedNodeId } = require("node-opcua-nodeid");
const { encodeNodeId } = require("node-opcua-basic-types");
const endpoints = require("node-opcua-service-endpoints");
const discovery = require("node-opcua-service-discovery");
const session = require("node-opcua-service-session");
const channel = require("node-opcua-service-secure-channel");
const read = require("node-opcua-service-read");
const write = require("node-opcua-service-write");
const browse = require("node-opcua-service-browse");
const translate = require("node-opcua-service-translate-browse-path");
const call = require("node-opcua-service-call");
const subscription = require("node-opcua-service-subscription");

function hexOf(encodable) {
  const stream = new BinaryStream(encodable.binaryStoreSize());
  encodable.encode(stream);
  return stream.buffer.toString("hex");
}

function messageHex(structure) {
  const stream = new BinaryStream(structure.binaryStoreSize() + 16);
  encodeNodeId(structure.schema.encodingDefaultBinary, stream);
  structure.encode(stream);
  return stream.buffer.subarray(0, stream.length).toString("hex");
}

function emit(name, kind, make) {
  try {
    const value = make();
    const hex = kind === "Message" ? messageHex(value) : hexOf(value);
    process.stdout.write(JSON.stringify({ name, kind, hex }) + "\n");
  } catch (err) {
    process.stdout.write(JSON.stringify({ name, kind, error: String(err && err.message || err) }) + "\n");
  }
}

const v = (dataType, value, extra) => () => new Variant(Object.assign({ dataType, value }, extra || {}));
const guid = "72962B91-FA75-4AE6-8D28-B404DC7DAF63";

emit("Boolean", "Variant", v(DataType.Boolean, true));
emit("SByte", "Variant", v(DataType.SByte, -128));
emit("Byte", "Variant", v(DataType.Byte, 255));
emit("Int16", "Variant", v(DataType.Int16, -32768));
emit("UInt16", "Variant", v(DataType.UInt16, 65535));
emit("Int32", "Variant", v(DataType.Int32, -1));
emit("UInt32", "Variant", v(DataType.UInt32, 4000000000));
emit("Int64", "Variant", v(DataType.Int64, [0x80000000, 1], { arrayType: VariantArrayType.Scalar }));
emit("UInt64", "Variant", v(DataType.UInt64, [0xFFFFFFFF, 0xFFFFFFFE], { arrayType: VariantArrayType.Scalar }));
emit("Float", "Variant", v(DataType.Float, -6.5));
emit("Double_NaN", "Variant", v(DataType.Double, NaN));
emit("Double_minus_0", "Variant", v(DataType.Double, -0));
emit("Double_infinity", "Variant", v(DataType.Double, -Infinity));
emit("String_null", "Variant", v(DataType.String, null));
emit("String_empty", "Variant", v(DataType.String, ""));
emit("String_unicode", "Variant", v(DataType.String, "\u6c34Boy"));
emit("DateTime", "Variant", v(DataType.DateTime, new Date(Date.UTC(2026, 11, 26, 12, 0, 0, 123))));
emit("Guid", "Variant", v(DataType.Guid, guid));
emit("ByteString", "Variant", v(DataType.ByteString, Buffer.from([0, 1, 255])));
emit("ByteString_null", "Variant", v(DataType.ByteString, null));
emit("XmlElement", "Variant", v(DataType.XmlElement, "<a/>"));
emit("NodeId_two_byte", "Variant", v(DataType.NodeId, resolveNodeId("i=72")));
emit("NodeId_four_byte", "Variant", v(DataType.NodeId, resolveNodeId("ns=5;i=1025")));
emit("NodeId_numeric", "Variant", v(DataType.NodeId, resolveNodeId("ns=1;i=70000")));
emit("NodeId_string", "Variant", v(DataType.NodeId, resolveNodeId("ns=1;s=Hot\u6c34")));
emit("NodeId_guid", "Variant", v(DataType.NodeId, resolveNodeId("ns=2;g=" + guid)));
emit("NodeId_opaque", "Variant", v(DataType.NodeId, new NodeId(NodeIdType.BYTESTRING, Buffer.from([1, 2]), 1)));
emit("ExpandedNodeId_uri_server", "Variant",
     v(DataType.ExpandedNodeId, new ExpandedNodeId(NodeIdType.NUMERIC, 72, 0, "urn:x", 3)));
emit("StatusCode", "Variant", v(DataType.StatusCode, StatusCodes.BadDecodingError));
emit("QualifiedName", "Variant", v(DataType.QualifiedName, { namespaceIndex: 2, name: "q" }));
emit("LocalizedText_both", "Variant", v(DataType.LocalizedText, { locale: "en", text: "t" }));
emit("LocalizedText_text", "Variant", v(DataType.LocalizedText, { text: "t" }));
emit("Array_Double", "Variant", v(DataType.Double, [1, 2, 3], { arrayType: VariantArrayType.Array }));
emit("Array_String", "Variant", v(DataType.String, ["a", "", null], { arrayType: VariantArrayType.Array }));
emit("Array_empty", "Variant", v(DataType.Int32, [], { arrayType: VariantArrayType.Array }));
emit("Matrix_Int32", "Variant", v(DataType.Int32, [1, 2, 3, 4, 5, 6],
                                  { arrayType: VariantArrayType.Matrix, dimensions: [2, 3] }));
emit("Nested_Variants", "Variant", v(DataType.Variant, [
  new Variant({ dataType: DataType.Int16, value: -7 }),
  new Variant({ dataType: DataType.String, arrayType: VariantArrayType.Array, value: ["x"] }),
], { arrayType: VariantArrayType.Array }));
emit("Variant_of_DataValue", "Variant", v(DataType.DataValue,
     new DataValue({ value: { dataType: DataType.Boolean, value: true }, statusCode: StatusCodes.Good })));
emit("Variant_of_DiagnosticInfo", "Variant", v(DataType.DiagnosticInfo, new DiagnosticInfo({ symbolicId: 3 })));

const stamp = new Date(Date.UTC(2026, 0, 1));
emit("DataValue_empty", "DataValue", () => new DataValue({}));
emit("DataValue_value", "DataValue", () => new DataValue({ value: { dataType: DataType.Double, value: 2.5 } }));
emit("DataValue_status", "DataValue", () => new DataValue({ statusCode: StatusCodes.BadNodeIdUnknown }));
emit("DataValue_source_timestamp", "DataValue", () => new DataValue({ sourceTimestamp: stamp }));
emit("DataValue_source_picoseconds", "DataValue", () => new DataValue({ sourceTimestamp: stamp, sourcePicoseconds: 17 }));
emit("DataValue_server_timestamp", "DataValue", () => new DataValue({ serverTimestamp: stamp }));
emit("DataValue_server_picoseconds", "DataValue", () => new DataValue({ serverTimestamp: stamp, serverPicoseconds: 19 }));
emit("DataValue_all", "DataValue", () => new DataValue({
  value: { dataType: DataType.Int64, arrayType: VariantArrayType.Scalar, value: [0, 5] }, statusCode: StatusCodes.BadTimeout,
  sourceTimestamp: stamp, sourcePicoseconds: 1, serverTimestamp: stamp, serverPicoseconds: 2 }));

emit("DiagnosticInfo_empty", "DiagnosticInfo", () => new DiagnosticInfo({}));
emit("DiagnosticInfo_nested", "DiagnosticInfo", () => new DiagnosticInfo({
  symbolicId: 1, namespaceURI: 2, locale: 3, localizedText: 4, additionalInfo: "x",
  innerStatusCode: StatusCodes.BadTimeout,
  innerDiagnosticInfo: new DiagnosticInfo({ additionalInfo: "inner", innerDiagnosticInfo: new DiagnosticInfo({ symbolicId: 9 }) }) }));

const requestHeader = { requestHandle: 7, timeoutHint: 10000, timestamp: stamp, auditEntryId: "audit" };
const responseHeader = { requestHandle: 7, timestamp: stamp, serviceResult: StatusCodes.Good, stringTable: ["a"] };
const application = { applicationUri: "urn:quarbel:test", productUri: "urn:quarbel", applicationName: { text: "Q" },
  applicationType: 0, discoveryUrls: ["opc.tcp://h:1"] };
const endpoint = { endpointUrl: "opc.tcp://h:1", server: application, serverCertificate: Buffer.from([0x30, 0x82]),
  securityMode: 1, securityPolicyUri: "http://opcfoundation.org/UA/SecurityPolicy#None",
  userIdentityTokens: [{ policyId: "anonymous", tokenType: 0 }], transportProfileUri: "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary",
  securityLevel: 1 };

emit("OpenSecureChannelRequest", "Message", () => new channel.OpenSecureChannelRequest({
  requestHeader, clientProtocolVersion: 0, requestType: 1, securityMode: 1, clientNonce: Buffer.alloc(0), requestedLifetime: 600000 }));
emit("OpenSecureChannelResponse", "Message", () => new channel.OpenSecureChannelResponse({
  responseHeader, serverProtocolVersion: 0, securityToken: { channelId: 3, tokenId: 4, createdAt: stamp, revisedLifetime: 600000 },
  serverNonce: Buffer.alloc(0) }));
emit("CloseSecureChannelRequest", "Message", () => new channel.CloseSecureChannelRequest({ requestHeader }));
emit("GetEndpointsRequest", "Message", () => new endpoints.GetEndpointsRequest({
  requestHeader, endpointUrl: "opc.tcp://h:1", localeIds: ["en"], profileUris: [] }));
emit("GetEndpointsResponse", "Message", () => new endpoints.GetEndpointsResponse({ responseHeader, endpoints: [endpoint] }));
emit("FindServersRequest", "Message", () => new discovery.FindServersRequest({ requestHeader, endpointUrl: "opc.tcp://h:1", serverUris: ["urn:x"] }));
emit("FindServersResponse", "Message", () => new discovery.FindServersResponse({ responseHeader, servers: [application] }));
emit("CreateSessionRequest", "Message", () => new session.CreateSessionRequest({
  requestHeader, clientDescription: application, endpointUrl: "opc.tcp://h:1", sessionName: "s",
  clientNonce: Buffer.alloc(32, 1), requestedSessionTimeout: 60000, maxResponseMessageSize: 0 }));
emit("CreateSessionResponse", "Message", () => new session.CreateSessionResponse({
  responseHeader, sessionId: resolveNodeId("ns=1;i=1000"), authenticationToken: new NodeId(NodeIdType.BYTESTRING, Buffer.alloc(32, 2), 0),
  revisedSessionTimeout: 60000, serverNonce: Buffer.alloc(32, 3), serverCertificate: Buffer.from([0x30]),
  serverEndpoints: [endpoint], serverSignature: {}, maxRequestMessageSize: 16777216 }));
emit("ActivateSessionRequest", "Message", () => new session.ActivateSessionRequest({
  requestHeader, clientSignature: {}, localeIds: ["en-US"],
  userIdentityToken: new session.AnonymousIdentityToken({ policyId: "anonymous" }), userTokenSignature: {} }));
emit("ActivateSessionRequest_username", "Message", () => new session.ActivateSessionRequest({
  requestHeader, userIdentityToken: new session.UserNameIdentityToken({ policyId: "username", userName: "operator",
    password: Buffer.alloc(256, 9), encryptionAlgorithm: "http://www.w3.org/2001/04/xmlenc#rsa-oaep" }) }));
emit("ActivateSessionResponse", "Message", () => new session.ActivateSessionResponse({
  responseHeader, serverNonce: Buffer.alloc(32, 4), results: [StatusCodes.Good], diagnosticInfos: [] }));
emit("CloseSessionRequest", "Message", () => new session.CloseSessionRequest({ requestHeader, deleteSubscriptions: true }));
emit("CloseSessionResponse", "Message", () => new session.CloseSessionResponse({ responseHeader }));

// The node services.
const dataValue = { value: { dataType: DataType.Double, value: 2.5 }, statusCode: StatusCodes.Good, sourceTimestamp: stamp, serverTimestamp: stamp };
const readValueId = { nodeId: resolveNodeId("ns=1;i=1003"), attributeId: 13, indexRange: "1:2", dataEncoding: { namespaceIndex: 0, name: "Default Binary" } };
const reference = { referenceTypeId: resolveNodeId("i=35"), isForward: true, nodeId: resolveNodeId("ns=1;i=1003"),
  browseName: { namespaceIndex: 1, name: "real_3" }, displayName: { locale: "en_US", text: "real_3" }, nodeClass: 2,
  typeDefinition: resolveNodeId("i=63") };
const parameters = { clientHandle: 7, samplingInterval: 5, queueSize: 10, discardOldest: false,
  filter: new subscription.DataChangeFilter({ trigger: 2, deadbandType: 1, deadbandValue: 0.5 }) };
const notification = { sequenceNumber: 9, publishTime: stamp, notificationData: [
  new subscription.DataChangeNotification({ monitoredItems: [{ clientHandle: 7, value: dataValue }] }),
  new subscription.StatusChangeNotification({ status: StatusCodes.BadTimeout })] };

emit("ReadRequest", "Message", () => new read.ReadRequest({ requestHeader, maxAge: 100, timestampsToReturn: 2, nodesToRead: [readValueId, readValueId] }));
emit("ReadResponse", "Message", () => new read.ReadResponse({ responseHeader, results: [dataValue, {}] }));
emit("WriteRequest", "Message", () => new write.WriteRequest({ requestHeader, nodesToWrite: [{ nodeId: resolveNodeId("ns=1;i=1002"), attributeId: 13, indexRange: "0", value: dataValue }] }));
emit("WriteResponse", "Message", () => new write.WriteResponse({ responseHeader, results: [StatusCodes.Good, StatusCodes.BadNotWritable] }));
emit("BrowseRequest", "Message", () => new browse.BrowseRequest({ requestHeader, view: { viewId: resolveNodeId("i=87"), timestamp: stamp, viewVersion: 2 },
  requestedMaxReferencesPerNode: 5, nodesToBrowse: [{ nodeId: resolveNodeId("i=85"), browseDirection: 2, referenceTypeId: resolveNodeId("i=33"),
  includeSubtypes: true, nodeClassMask: 3, resultMask: 63 }] }));
emit("BrowseResponse", "Message", () => new browse.BrowseResponse({ responseHeader, results: [{ statusCode: StatusCodes.Good, continuationPoint: Buffer.from("cp"), references: [reference] }] }));
emit("BrowseNextRequest", "Message", () => new browse.BrowseNextRequest({ requestHeader, releaseContinuationPoints: true, continuationPoints: [Buffer.from("cp")] }));
emit("BrowseNextResponse", "Message", () => new browse.BrowseNextResponse({ responseHeader, results: [{ statusCode: StatusCodes.BadContinuationPointInvalid }] }));
emit("TranslateBrowsePathsToNodeIdsRequest", "Message", () => new translate.TranslateBrowsePathsToNodeIdsRequest({ requestHeader,
  browsePaths: [{ startingNode: resolveNodeId("i=84"), relativePath: { elements: [{ referenceTypeId: resolveNodeId("i=33"), isInverse: true,
  includeSubtypes: false, targetName: { namespaceIndex: 0, name: "Objects" } }] } }] }));
emit("TranslateBrowsePathsToNodeIdsResponse", "Message", () => new translate.TranslateBrowsePathsToNodeIdsResponse({ responseHeader,
  results: [{ statusCode: StatusCodes.Good, targets: [{ targetId: resolveNodeId("i=85"), remainingPathIndex: 0xFFFFFFFF }] }] }));
emit("CallRequest", "Message", () => new call.CallRequest({ requestHeader, methodsToCall: [{ objectId: resolveNodeId("i=2253"), methodId: resolveNodeId("i=11492"),
  inputArguments: [{ dataType: DataType.Int32, value: 4 }] }] }));
emit("CallResponse", "Message", () => new call.CallResponse({ responseHeader, results: [{ statusCode: StatusCodes.BadMethodInvalid, inputArgumentResults: [StatusCodes.Good],
  outputArguments: [{ dataType: DataType.Int32, value: 4 }] }] }));
emit("CreateSubscriptionRequest", "Message", () => new subscription.CreateSubscriptionRequest({ requestHeader, requestedPublishingInterval: 10,
  requestedLifetimeCount: 30, requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 100, publishingEnabled: true, priority: 2 }));
emit("CreateSubscriptionResponse", "Message", () => new subscription.CreateSubscriptionResponse({ responseHeader, subscriptionId: 3,
  revisedPublishingInterval: 10, revisedLifetimeCount: 30, revisedMaxKeepAliveCount: 10 }));
emit("ModifySubscriptionRequest", "Message", () => new subscription.ModifySubscriptionRequest({ requestHeader, subscriptionId: 3,
  requestedPublishingInterval: 20, requestedLifetimeCount: 60, requestedMaxKeepAliveCount: 20, maxNotificationsPerPublish: 0, priority: 1 }));
emit("ModifySubscriptionResponse", "Message", () => new subscription.ModifySubscriptionResponse({ responseHeader, revisedPublishingInterval: 20,
  revisedLifetimeCount: 60, revisedMaxKeepAliveCount: 20 }));
emit("SetPublishingModeRequest", "Message", () => new subscription.SetPublishingModeRequest({ requestHeader, publishingEnabled: false, subscriptionIds: [3] }));
emit("SetPublishingModeResponse", "Message", () => new subscription.SetPublishingModeResponse({ responseHeader, results: [StatusCodes.Good] }));
emit("DeleteSubscriptionsRequest", "Message", () => new subscription.DeleteSubscriptionsRequest({ requestHeader, subscriptionIds: [3, 4] }));
emit("DeleteSubscriptionsResponse", "Message", () => new subscription.DeleteSubscriptionsResponse({ responseHeader, results: [StatusCodes.Good] }));
emit("CreateMonitoredItemsRequest", "Message", () => new subscription.CreateMonitoredItemsRequest({ requestHeader, subscriptionId: 3, timestampsToReturn: 1,
  itemsToCreate: [{ itemToMonitor: readValueId, monitoringMode: 1, requestedParameters: parameters }] }));
emit("CreateMonitoredItemsResponse", "Message", () => new subscription.CreateMonitoredItemsResponse({ responseHeader,
  results: [{ statusCode: StatusCodes.Good, monitoredItemId: 8, revisedSamplingInterval: 5, revisedQueueSize: 10 }] }));
emit("ModifyMonitoredItemsRequest", "Message", () => new subscription.ModifyMonitoredItemsRequest({ requestHeader, subscriptionId: 3, timestampsToReturn: 3,
  itemsToModify: [{ monitoredItemId: 8, requestedParameters: parameters }] }));
emit("ModifyMonitoredItemsResponse", "Message", () => new subscription.ModifyMonitoredItemsResponse({ responseHeader,
  results: [{ statusCode: StatusCodes.Good, revisedSamplingInterval: 50, revisedQueueSize: 2 }] }));
emit("SetMonitoringModeRequest", "Message", () => new subscription.SetMonitoringModeRequest({ requestHeader, subscriptionId: 3, monitoringMode: 2, monitoredItemIds: [8, 9] }));
emit("SetMonitoringModeResponse", "Message", () => new subscription.SetMonitoringModeResponse({ responseHeader, results: [StatusCodes.Good] }));
emit("DeleteMonitoredItemsRequest", "Message", () => new subscription.DeleteMonitoredItemsRequest({ requestHeader, subscriptionId: 3, monitoredItemIds: [8] }));
emit("DeleteMonitoredItemsResponse", "Message", () => new subscription.DeleteMonitoredItemsResponse({ responseHeader, results: [StatusCodes.BadMonitoredItemIdInvalid] }));
emit("PublishRequest", "Message", () => new subscription.PublishRequest({ requestHeader, subscriptionAcknowledgements: [{ subscriptionId: 3, sequenceNumber: 9 }] }));
emit("PublishResponse", "Message", () => new subscription.PublishResponse({ responseHeader, subscriptionId: 3, availableSequenceNumbers: [8, 9],
  moreNotifications: true, notificationMessage: notification, results: [StatusCodes.Good] }));
emit("RepublishRequest", "Message", () => new subscription.RepublishRequest({ requestHeader, subscriptionId: 3, retransmitSequenceNumber: 9 }));
emit("RepublishResponse", "Message", () => new subscription.RepublishResponse({ responseHeader, notificationMessage: notification }));
