// One client, two servers: sends a table of Browse, BrowseNext, Read, TranslateBrowsePaths and
// Call requests (good ones and bad ones) to our server and to node-opcua-server (peer_space.js,
// started here on a free port with the same test record), and writes one line per case:
//   {"step": "case", "ok": true, "name": ..., "ours": ..., "peer": ...}
// with each response reduced to its fields (service result, results, status codes by name,
// node ids as text; continuation points and time stamps only as present or not). Usage:
//   node differential.js <our-endpoint-url> <pki-folder> <record-count>
//
// The order of a node's references is the server's own: both lists are compared sorted. Time
// stamps and their picoseconds are compared as present or not. The peer's answers are cut down
// where it differs by design, and only there:
//  - standard nodes we leave out: the peer's references to namespace-0 nodes that our address
//    space does not hold are dropped (STANDARD below lists the ones it holds);
//  - attributes we do not give (DataTypeDefinition, RolePermissions, UserRolePermissions,
//    AccessRestrictions, AccessLevelEx) and whose peer answer is not BadAttributeIdInvalid;
//  - EventNotifier of the Server object: we serve no events, so it is 0 (the peer: 1);
//  - DataType of BaseDataVariableType: ours is BaseDataType, the standard node set's default
//    (the peer gives the null node id);
//  - our limits: the cases stay below them.
"use strict";
const net = require("net");
const path = require("path");
const { DataType, VariantArrayType, BrowseDirection, makeBrowsePath } = require("node-opcua-client");
const types = require("node-opcua-types");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { startPeer } = require("./peer_space");
const { emit, exit, failure, makeClient } = require("./client_common");

const [url, pki, countText] = process.argv.slice(2);
const count = Number(countText);

// The namespace-0 nodes our address space holds.
const STANDARD = new Set([84, 85, 86, 87, 88, 89, 90, 91, 31, 32, 33, 34, 35, 40, 44, 45, 46, 47, 1, 8, 11, 24, 26,
  27, 58, 61, 62, 63, 68, 2004, 2138, 2253, 2254, 2255, 2256, 2257, 2258, 2259].map((i) => `ns=0;i=${i}`));
const NOT_GIVEN = new Set([23, 24, 25, 26, 27]);

function isStandardOrOurs(id) {
  const text = id.toString();
  return !text.startsWith("ns=0;") && !text.startsWith("i=") ? true : STANDARD.has(text.startsWith("i=") ? "ns=0;" + text : text);
}

// A response as plain JSON.
function norm(x, key) {
  if (x === null || x === undefined) return null;
  if (typeof x === "bigint") return x.toString();
  if (typeof x !== "object") {
    if (key === "serverPicoseconds" || key === "sourcePicoseconds") return x > 0 ? "<set>" : 0;
    return x;
  }
  if (x instanceof Date) return "<time>";
  if (Buffer.isBuffer(x)) return x.length > 0 ? "<bytes>" : null;
  if (ArrayBuffer.isView(x)) return Array.from(x);
  if (Array.isArray(x)) return x.map((e) => norm(e));
  const kind = x.constructor && x.constructor.name;
  if (kind === "ConstantStatusCode" || kind === "ModifiableStatusCode" || kind === "StatusCode") return x.name;
  if (kind === "NodeId" || kind === "ExpandedNodeId") {
    const t = x.toString();
    return t.startsWith("i=") ? "ns=0;" + t : t;
  }
  if (kind === "QualifiedName") return x.toString();
  if (kind === "LocalizedText") return { locale: x.locale, text: x.text };
  if (kind === "Variant") {
    let value = x.value;
    if ((x.dataType === DataType.Int64 || x.dataType === DataType.UInt64) && x.arrayType === VariantArrayType.Scalar)
      value = (BigInt(value[0]) * 4294967296n + BigInt(value[1] >>> 0)).toString();
    return { type: DataType[x.dataType], array: VariantArrayType[x.arrayType], value: norm(value) };
  }
  const out = {};
  const fields = x.schema && x.schema.fields ? x.schema.fields.map((f) => f.name) : Object.keys(x);
  for (const f of fields) {
    if (f === "responseHeader") {
      out.serviceResult = norm(x.responseHeader.serviceResult);
      continue;
    }
    out[f] = norm(x[f], f);
  }
  if (Array.isArray(out.references)) out.references.sort((a, b) => (JSON.stringify(a) < JSON.stringify(b) ? -1 : 1));
  return out;
}

// Sends one request; the response (also one with a bad service result) or the error text.
function send(session, request) {
  return new Promise((resolve) => {
    session._performMessageTransaction(request, (err, response) => {
      if (response) resolve(norm(response));
      else resolve({ error: failure(err).message });
    });
  });
}

const objects = "ns=0;i=85";
const hierarchical = "ns=0;i=33";
const browse = (nodeId, extra) => Object.assign({ nodeId, browseDirection: BrowseDirection.Forward,
  referenceTypeId: hierarchical, includeSubtypes: true, nodeClassMask: 0, resultMask: 63 }, extra || {});
const attrs = (nodeId) => Array.from({ length: 27 }, (_, i) => ({ nodeId, attributeId: i + 1 }));

// Each case: a name and a function of the session that gives the responses to compare (a list,
// for sequences such as a continuation point used, released and reused).
const CASES = [
  ["browse objects", (s) => [new types.BrowseRequest({ nodesToBrowse: [browse(objects)] })]],
  ["browse objects variables only", (s) => [new types.BrowseRequest({ nodesToBrowse: [browse(objects, { nodeClassMask: 2 })] })]],
  ["browse objects partial result mask", (s) => [new types.BrowseRequest({ nodesToBrowse: [browse(objects, { resultMask: 5 })] })]],
  ["browse objects no subtypes of HasChild", (s) => [new types.BrowseRequest({ nodesToBrowse: [browse(objects, { referenceTypeId: "ns=0;i=34", includeSubtypes: false })] })]],
  ["browse variable both directions", (s) => [new types.BrowseRequest({ nodesToBrowse: [browse("ns=1;i=1003", { browseDirection: BrowseDirection.Both, referenceTypeId: "ns=0;i=31" })] })]],
  ["browse variable inverse organizes", (s) => [new types.BrowseRequest({ nodesToBrowse: [browse("ns=1;i=2000", { browseDirection: BrowseDirection.Inverse, referenceTypeId: "ns=0;i=35", includeSubtypes: false })] })]],
  ["browse server forward", (s) => [new types.BrowseRequest({ nodesToBrowse: [browse("ns=0;i=2253", { referenceTypeId: "ns=0;i=31" })] })]],
  ["browse server status", (s) => [new types.BrowseRequest({ nodesToBrowse: [browse("ns=0;i=2256", { referenceTypeId: "ns=0;i=31" })] })]],
  ["browse reference type subtypes", (s) => [new types.BrowseRequest({ nodesToBrowse: [browse("ns=0;i=33", { referenceTypeId: "ns=0;i=45", includeSubtypes: false })] })]],
  ["browse several nodes", (s) => [new types.BrowseRequest({ nodesToBrowse: [browse("ns=1;i=1000", { browseDirection: BrowseDirection.Inverse }), browse("ns=1;i=999999"), browse("ns=1;i=3001", { browseDirection: BrowseDirection.Inverse })] })]],
  ["browse unknown node", (s) => [new types.BrowseRequest({ nodesToBrowse: [browse("ns=1;i=999999")] })]],
  ["browse unknown reference type", (s) => [new types.BrowseRequest({ nodesToBrowse: [browse(objects, { referenceTypeId: "ns=0;i=999999" })] })]],
  ["browse reference type that is no reference type", (s) => [new types.BrowseRequest({ nodesToBrowse: [browse(objects, { referenceTypeId: "ns=1;i=1000" })] })]],
  ["browse empty list", (s) => [new types.BrowseRequest({ nodesToBrowse: [] })]],
  ["browse pages", async (s) => {
    const first = await send(s, new types.BrowseRequest({ requestedMaxReferencesPerNode: 10, nodesToBrowse: [browse(objects, { nodeClassMask: 2 })] }));
    return [first];
  }],
  ["browse next page, release and reuse", async (s) => {
    const first = await rawSend(s, new types.BrowseRequest({ requestedMaxReferencesPerNode: 10, nodesToBrowse: [browse(objects, { nodeClassMask: 2 })] }));
    const next = (cp, release) => new types.BrowseNextRequest({ releaseContinuationPoints: release, continuationPoints: [cp] });
    const second = await rawSend(s, next(first.results[0].continuationPoint, false));
    const cp = second.results[0].continuationPoint;
    return [norm(second), await send(s, next(cp, true)), await send(s, next(cp, false))];
  }],
  ["browse next used point", async (s) => {
    // The point of the last page, used once more.
    const first = await rawSend(s, new types.BrowseRequest({ requestedMaxReferencesPerNode: count * 3, nodesToBrowse: [browse(objects, { nodeClassMask: 2 })] }));
    const cp = first.results[0].continuationPoint;
    const next = () => new types.BrowseNextRequest({ releaseContinuationPoints: false, continuationPoints: [cp] });
    return [await send(s, next()), await send(s, next())];
  }],
  ["browse next unknown point", (s) => [new types.BrowseNextRequest({ releaseContinuationPoints: false, continuationPoints: [Buffer.from("00112233", "hex")] })]],
  ["browse next empty list", (s) => [new types.BrowseNextRequest({ releaseContinuationPoints: false, continuationPoints: [] })]],
  ...["ns=1;i=1003", "ns=1;i=1002", "ns=1;i=2001", "ns=1;i=3004", "ns=0;i=85", "ns=0;i=61", "ns=0;i=63", "ns=0;i=35", "ns=0;i=11", "ns=0;i=2253", "ns=0;i=2255"].map(
    (id) => [`read all attributes of ${id}`, (s) => [new types.ReadRequest({ timestampsToReturn: 3, nodesToRead: attrs(id) })]]),
  ["read values", (s) => [new types.ReadRequest({ timestampsToReturn: 3, nodesToRead: ["ns=1;i=1004", "ns=1;i=2003", "ns=1;i=3007", "ns=1;i=9001"].map((nodeId) => ({ nodeId, attributeId: 13 })) })]],
  ["read value with server time stamp", (s) => [new types.ReadRequest({ timestampsToReturn: 1, nodesToRead: [{ nodeId: "ns=1;i=1004", attributeId: 13 }] })]],
  ["read unknown node", (s) => [new types.ReadRequest({ timestampsToReturn: 3, nodesToRead: [{ nodeId: "ns=1;i=999999", attributeId: 13 }, { nodeId: "ns=7;i=1", attributeId: 1 }] })]],
  ["read bad attribute ids", (s) => [withAttributes(new types.ReadRequest({ timestampsToReturn: 3,
    nodesToRead: [1, 1, 1].map((a) => ({ nodeId: "ns=1;i=1003", attributeId: a })) }), [0, 28, 99])]],
  ["read empty list", (s) => [new types.ReadRequest({ timestampsToReturn: 3, nodesToRead: [] })]],
  ["read negative max age", (s) => [new types.ReadRequest({ maxAge: -1, timestampsToReturn: 3, nodesToRead: [{ nodeId: "ns=1;i=1003", attributeId: 13 }] })]],
  ["translate paths", (s) => [new types.TranslateBrowsePathsToNodeIdsRequest({ browsePaths: [
    makeBrowsePath("RootFolder", "/Objects/1:real_5"),
    makeBrowsePath("RootFolder", "/Objects/Server.ServerStatus.State"),
    makeBrowsePath("RootFolder", "/Objects/Server/NamespaceArray"),
    makeBrowsePath("ObjectsFolder", "/1:count_7"),
    makeBrowsePath("RootFolder", "/Objects/1:nothing_here"),
    makeBrowsePath("RootFolder", "/Objects/real_5"),
  ] })]],
  ["translate from unknown node", (s) => [new types.TranslateBrowsePathsToNodeIdsRequest({ browsePaths: [
    makeBrowsePath("ns=1;i=999999", "/1:real_5")] })]],
  ["translate empty relative path", (s) => [new types.TranslateBrowsePathsToNodeIdsRequest({ browsePaths: [
    { startingNode: "ns=0;i=85", relativePath: { elements: [] } }] })]],
  ["translate empty list", (s) => [new types.TranslateBrowsePathsToNodeIdsRequest({ browsePaths: [] })]],
  ["call on unknown object", (s) => [new types.CallRequest({ methodsToCall: [{ objectId: "ns=1;i=999999", methodId: "ns=1;i=999998", inputArguments: [] }] })]],
  ["call empty list", (s) => [new types.CallRequest({ methodsToCall: [] })]],
];

// The request's constructor refuses attribute ids it does not know; the encoder sends any.
function withAttributes(request, ids) {
  ids.forEach((a, i) => { request.nodesToRead[i].attributeId = a; });
  return request;
}

function rawSend(session, request) {
  return new Promise((resolve) => session._performMessageTransaction(request, (err, response) => resolve(response)));
}

// The peer's answer without what it holds beyond our address space.
function cutPeer(name, answers) {
  for (const a of answers) {
    for (const r of (a && a.results) || []) {
      if (Array.isArray(r.references)) r.references = r.references.filter((ref) => isStandardOrOurs(ref.nodeId));
    }
  }
  if (name.startsWith("read all attributes")) {
    for (const a of answers) (a.results || []).forEach((r, i) => {
      if (NOT_GIVEN.has(i + 1) && r.statusCode !== "BadAttributeIdInvalid") answers[0].results[i] = "<not given>";
    });
    const results = answers[0].results || [];
    if (name.endsWith("ns=0;i=2253") && results[11]) results[11].value.value = 0;
    if (name.endsWith("ns=0;i=63") && results[13]) results[13].value.value = "ns=0;i=24";
  }
  return answers;
}
function cutOurs(name, answers, peer) {
  if (name.startsWith("read all attributes")) {
    peer.forEach((a) => (a.results || []).forEach((r, i) => { if (r === "<not given>") answers[0].results[i] = "<not given>"; }));
  }
  return answers;
}

async function run(target) {
  const certificateManager = new OPCUACertificateManager({ rootFolder: path.resolve(pki, "client"),
    automaticallyAcceptUnknownCertificate: true });
  const client = makeClient(certificateManager);
  await client.connect(target);
  const session = await client.createSession();
  const answers = {};
  for (const [name, make] of CASES) {
    const made = await make(session);
    const out = [];
    for (const m of made) out.push(m && m.constructor && m.constructor.name.endsWith("Request") ? await send(session, m) : m);
    answers[name] = out;
  }
  await session.close();
  await client.disconnect();
  return answers;
}

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, "127.0.0.1", r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

async function main() {
  const peer = await startPeer({ port: await freePort(), pki: path.resolve(pki, "peer"), count,
    applicationUri: "urn:quarbel:opcua:server" });
  const ours = await run(url);
  const theirs = await run(peer.url);
  for (const [name] of CASES) {
    const p = cutPeer(name, theirs[name]);
    emit("case", true, { name, ours: cutOurs(name, ours[name], p), peer: p });
  }
  await peer.server.shutdown(0);
}

main().then(() => exit(0), (err) => { emit("fatal", false, failure(err)); exit(1); });
