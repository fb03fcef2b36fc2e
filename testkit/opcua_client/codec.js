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
