// Drives node-opcua-client against the embedded simulation server (libqbopcua) and writes one
// JSON object per line: {"step": ..., "ok": true|false, ...}. Usage:
//   node plugin.js <endpoint-url> <pki-folder> <scenario> [user] [password]
// Scenarios:
//   "browse"  the references of Objects (ids and browse names), and a subscription asked for
//             5 ms publishing with a 5 ms item
//   "writes"  a table of writes (see WRITES) with the status of each
//   "steps"   five writes of step true, each followed by reads of time until it changes: the
//             time after each step
//   "reads"   run true, then 300 reads of time and of the state x; the values read
//   "access"  a session (anonymous, or with the user name and password given), then a write of
//             step and a read of time
//   "parameter"  the access level of the real parameter p, a write of 2.5 to it, two steps, the
//             values of p and q read after them, then run true
//   "control" <node>...  writes to each named control node in turn, true to step, run,
//             enableStopTime and terminate, 0.5 to realTimeScalingFactor: the status of each
"use strict";
const path = require("path");
const { AttributeIds, BrowseDirection, DataType, UserTokenType, ClientMonitoredItem,
  TimestampsToReturn } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { VariantArrayType } = require("node-opcua-variant");
const { emit, exit, failure, makeClient } = require("./client_common");

const [url, pki, scenario, user, password] = process.argv.slice(2);
const CONTROL = { step: "ns=0;i=10000", run: "ns=0;i=10001", realTimeScalingFactor: "ns=0;i=10002",
  enableStopTime: "ns=0;i=10003", terminate: "ns=0;i=10005" };
const P = "ns=1;i=400000000";
const Q = "ns=1;i=400000001";

const int64 = (v) => ({ dataType: DataType.Int64, arrayType: VariantArrayType.Scalar,
  value: [v < 0 ? 0xFFFFFFFF : Math.floor(v / 4294967296), v >>> 0] });
const WRITES = [
  ["kind seven", "ns=1;i=700000000", { dataType: DataType.Double, value: 1 }],
  ["namespace two", "ns=2;i=100000000", { dataType: DataType.Double, value: 1 }],
  ["no real alias", "ns=1;i=150000003", { dataType: DataType.Double, value: 1 }],
  ["int32 to integer input", "ns=1;i=300000000", { dataType: DataType.Int32, value: 3 }],
  ["array of int64 to integer input", "ns=1;i=300000000",
    { dataType: DataType.Int64, arrayType: VariantArrayType.Array, value: [[0, 3]] }],
  ["derivative", "ns=1;i=100000001", { dataType: DataType.Double, value: 1 }],
  ["algebraic", "ns=1;i=100000002", { dataType: DataType.Double, value: 1 }],
  ["parameter without file", "ns=1;i=400000000", { dataType: DataType.Double, value: 1 }],
  ["int32 to step", "ns=0;i=10000", { dataType: DataType.Int32, value: 1 }],
  ["time", "ns=0;i=10004", { dataType: DataType.Double, value: 1 }],
  ["state", "ns=1;i=100000000", { dataType: DataType.Double, value: 1 }],
  ["integer input", "ns=1;i=300000000", int64(-12)],
  ["integer input above i32", "ns=1;i=300000000", int64(2147483648)],
  ["negated boolean alias", "ns=1;i=250000000", { dataType: DataType.Boolean, value: true }],
];

async function withSession(identity, body) {
  const certificateManager = new OPCUACertificateManager({ rootFolder: path.resolve(pki),
    automaticallyAcceptUnknownCertificate: true });
  const client = makeClient(certificateManager);
  await client.connect(url);
  let session;
  try {
    session = await client.createSession(identity);
    emit("session", true);
  } catch (err) {
    emit("session", false, failure(err));
    await client.disconnect();
    return;
  }
  await body(session);
  await session.close();
  await client.disconnect();
}

async function browse(session) {
  const refs = [];
  let result = await session.browse({ nodeId: "i=85", browseDirection: BrowseDirection.Forward,
    referenceTypeId: "Organizes", includeSubtypes: true, resultMask: 63 });
  for (;;) {
    refs.push(...result.references.map((r) => ({ id: r.nodeId.toString(), name: r.browseName.toString() })));
    if (!result.continuationPoint || result.continuationPoint.length === 0) break;
    result = await session.browseNext(result.continuationPoint, false);
  }
  emit("objects", true, { refs });
  const sub = await session.createSubscription2({ requestedPublishingInterval: 5, requestedMaxKeepAliveCount: 10,
    requestedLifetimeCount: 100, publishingEnabled: true });
  const item = ClientMonitoredItem.create(sub, { nodeId: "ns=0;i=10004", attributeId: AttributeIds.Value },
    { samplingInterval: 5, queueSize: 1, discardOldest: true }, TimestampsToReturn.Both);
  await new Promise((resolve, reject) => { item.once("initialized", resolve); item.once("err", reject); });
  emit("subscription", true, { publishing: sub.publishingInterval, sampling: item.monitoringParameters.samplingInterval });
  await sub.terminate();
}

async function writes(session) {
  const results = await session.write(WRITES.map(([, nodeId, value]) => ({ nodeId, attributeId: AttributeIds.Value,
    value: { value } })));
  emit("writes", true, { results: Object.fromEntries(WRITES.map(([name], i) => [name, results[i].name])) });
}

async function access(session) {
  const written = await session.write({ nodeId: "ns=0;i=10001", attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Boolean, value: true } } });
  const read = await session.read({ nodeId: "ns=0;i=10004", attributeId: AttributeIds.Value });
  const level = await session.read({ nodeId: "ns=0;i=10001", attributeId: AttributeIds.UserAccessLevel });
  emit("access", true, { write: written.name, read: read.statusCode.name, userAccessLevel: level.value.value });
}

const writeTrue = (session, nodeId) => session.write({ nodeId, attributeId: AttributeIds.Value,
  value: { value: { dataType: DataType.Boolean, value: true } } });
const readTime = async (session) =>
  (await session.read({ nodeId: "ns=0;i=10004", attributeId: AttributeIds.Value })).value.value;

// A step write, then reads of time until it moves on from `last` (5 s at most): the new time.
async function stepOnce(session, last) {
  await writeTrue(session, CONTROL.step);
  const until = Date.now() + 5000;
  let now = last;
  while (now === last && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 20));
    now = await readTime(session);
  }
  return now;
}

async function parameter(session) {
  const level = await session.read({ nodeId: P, attributeId: AttributeIds.AccessLevel });
  const written = await session.write({ nodeId: P, attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Double, value: 2.5 } } });
  // The first step ends the initial wait; the update it leads to waits in turn, and the second
  // step lets that update apply the write.
  const t = await stepOnce(session, await readTime(session));
  await stepOnce(session, t);
  const [p, q] = await session.read([P, Q].map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
  await writeTrue(session, CONTROL.run);
  emit("parameter", true, { accessLevel: level.value.value, write: written.name, p: p.value.value, q: q.value.value });
}

async function control(session) {
  const results = [];
  for (const name of process.argv.slice(5)) {
    const value = name === "realTimeScalingFactor" ? { dataType: DataType.Double, value: 0.5 }
      : { dataType: DataType.Boolean, value: true };
    results.push((await session.write({ nodeId: CONTROL[name], attributeId: AttributeIds.Value, value: { value } })).name);
  }
  emit("control", true, { results });
}

async function steps(session) {
  const times = [];
  let last = await readTime(session);
  for (let i = 0; i < 5; ++i) {
    let now = await stepOnce(session, last);
    await new Promise((r) => setTimeout(r, 200));  // a second step would show here
    now = await readTime(session);
    times.push(now);
    last = now;
  }
  emit("steps", true, { times });
}

async function reads(session) {
  await session.write({ nodeId: "ns=0;i=10001", attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Boolean, value: true } } });
  const values = [];
  for (let i = 0; i < 300; ++i) {
    const r = await session.read(["ns=0;i=10004", "ns=1;i=100000000", "ns=1;i=100000003"].map((nodeId) =>
      ({ nodeId, attributeId: AttributeIds.Value })));
    values.push(...r.map((v) => v.value.value));
  }
  emit("reads", true, { values });
}

async function main() {
  const login = scenario === "access" && user;
  const identity = login ? { type: UserTokenType.UserName, userName: user, password } : { type: UserTokenType.Anonymous };
  const body = { browse, writes, steps, reads, access, parameter, control }[scenario];
  if (!body) return emit("scenario", false, { message: "unknown scenario " + scenario });
  await withSession(identity, body);
}

main().then(() => exit(0), (err) => { emit("fatal", false, failure(err)); exit(1); });
