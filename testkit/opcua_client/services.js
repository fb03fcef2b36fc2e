// Drives node-opcua-client through the node services of a server and writes one JSON object per
// line on standard output: {"step": ..., "ok": true|false, ...}. Usage:
//   node services.js <endpoint-url> <pki-folder> <scenario>
// The server publishes the test record of stand_ins/opcua/tests/test_space.hpp (ns=1;i=kind*1000+index,
// "counter" ns=1;i=9001 and "reads" ns=1;i=9002). Scenarios:
//   "browse"     Objects whole and page by page, TranslateBrowsePaths, the namespace array
//   "read"       every attribute of a node of each node class, and values
//   "write"      writes that succeed and writes that are refused
//   "subscribe"  a counter, keep-alives, queue overflow, deleting items and subscriptions
//   "keepalive"  a short session timeout kept alive by the client's own ServerStatus reads
//   "expire"     a session left idle past its timeout
//   "reconnect"  the channel dropped under a session, which the client restores
//   "vanish"     a session with a subscription, then the process ends without closing
//   "close"      a session with a subscription closed with deleteSubscriptions
//   "floods"     a Read of 100,000 nodes, 200 Publish requests at once on a raw subscription,
//                10,000 monitored items created and deleted 2,000 at a time
//   "reads"      reads of four values in a loop for <ms> milliseconds (the next argument), with
//                the wall-clock time of each good read
"use strict";
const net = require("net");
const path = require("path");
const {
  AttributeIds, BrowseDirection, DataType, TimestampsToReturn, makeBrowsePath, ClientMonitoredItem,
} = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { VariantArrayType } = require("node-opcua-variant");
const types = require("node-opcua-types");

const [url, pki, scenario] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const { emit, exit, failure, makeClient } = require("./client_common");

// A value as JSON: its data type's name and its value (Int64 as a number, LocalizedText and
// QualifiedName as their text forms, NodeIds as strings).
function plain(variant) {
  if (!variant || variant.dataType === DataType.Null) return null;
  const v = variant.value;
  let value = v;
  if (variant.dataType === DataType.Int64 || variant.dataType === DataType.UInt64) value = Number(BigInt(v[0]) * 4294967296n + BigInt(v[1] >>> 0));
  else if (Array.isArray(v)) value = v.map((e) => (e && typeof e === "object" ? e.toString() : e));
  else if (v && typeof v === "object" && v.toString) value = v.toString();
  return { type: DataType[variant.dataType], value };
}

async function browse(session) {
  const all = await session.browse({ nodeId: "i=85", browseDirection: BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 });
  const names = all.references.map((r) => r.browseName.toString());
  emit("browse", all.statusCode.isGood(), { status: all.statusCode.name, count: names.length,
    first: names.slice(0, 3), typeDefinition: all.references[0].typeDefinition.toString() });

  // Page by page: 25 references per result.
  session.requestedMaxReferencesPerNode = 25;
  const paged = [];
  let pages = 0;
  let result = await session.browse({ nodeId: "i=85", browseDirection: BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 });
  for (;;) {
    ++pages;
    paged.push(...result.references.map((r) => r.browseName.toString()));
    if (!result.continuationPoint || result.continuationPoint.length === 0) break;
    result = await session.browseNext(result.continuationPoint, false);
  }
  emit("browse_pages", JSON.stringify(paged) === JSON.stringify(names), { pages, count: paged.length });

  // A released continuation point is gone.
  result = await session.browse({ nodeId: "i=85", browseDirection: BrowseDirection.Forward, resultMask: 63 });
  const released = await session.browseNext(result.continuationPoint, true);
  const after = await session.browseNext(result.continuationPoint, false);
  emit("browse_release", released.statusCode.isGood(), { after: after.statusCode.name });
  session.requestedMaxReferencesPerNode = 0;

  const paths = [
    makeBrowsePath("RootFolder", "/Objects/Server.ServerStatus.State"),
    makeBrowsePath("RootFolder", "/Objects/1:real_5"),
    makeBrowsePath("RootFolder", "/Objects/1:nothing_here"),
  ];
  const translated = await session.translateBrowsePath(paths);
  emit("translate", true, { results: translated.map((t) => ({ status: t.statusCode.name,
    targets: (t.targets || []).map((x) => x.targetId.toString()) })) });

  const namespaces = await session.readNamespaceArray();
  emit("namespaces", true, { namespaces });
}

async function read(session) {
  const nodes = { variable: "ns=1;i=1003", object: "i=85", objectType: "i=61", variableType: "i=63",
    referenceType: "i=35", dataType: "i=11" };
  for (const [kind, nodeId] of Object.entries(nodes)) {
    const items = [];
    for (let a = 1; a <= 27; ++a) items.push({ nodeId, attributeId: a });
    const results = await session.read(items);
    emit("attributes", true, { kind, attributes: results.map((r, i) => ({ id: i + 1, status: r.statusCode.name,
      value: r.statusCode.isGood() ? plain(r.value) : null })) });
  }
  const values = await session.read(["ns=1;i=1003", "ns=1;i=2003", "ns=1;i=3004", "ns=1;i=999999"].map((nodeId) =>
    ({ nodeId, attributeId: AttributeIds.Value })), 0);
  emit("values", true, { values: values.map((r) => ({ status: r.statusCode.name, value: plain(r.value) })) });
}

async function write(session) {
  const attempts = [
    { nodeId: "ns=1;i=1002", value: { dataType: DataType.Double, value: -7.25 } },
    { nodeId: "ns=1;i=1003", value: { dataType: DataType.Double, value: 1 } },
    { nodeId: "ns=1;i=1002", value: { dataType: DataType.Int32, value: 5 } },
    { nodeId: "ns=1;i=2000", value: { dataType: DataType.Boolean, value: false } },
    { nodeId: "ns=1;i=3000", value: { dataType: DataType.Int64, arrayType: VariantArrayType.Scalar, value: [0, 12345] } },
  ];
  const results = await session.write(attempts.map((a) => ({ nodeId: a.nodeId, attributeId: AttributeIds.Value,
    value: { value: a.value } })));
  const back = await session.read(["ns=1;i=1002", "ns=1;i=2000", "ns=1;i=3000"].map((nodeId) =>
    ({ nodeId, attributeId: AttributeIds.Value })));
  emit("write", true, { results: results.map((s) => s.name), back: back.map((r) => plain(r.value)) });
}

async function monitor(subscription, nodeId, sampling, queueSize, discardOldest) {
  const item = ClientMonitoredItem.create(subscription, { nodeId, attributeId: AttributeIds.Value },
    { samplingInterval: sampling, queueSize, discardOldest }, TimestampsToReturn.Both);
  await new Promise((resolve, reject) => { item.once("initialized", resolve); item.once("err", reject); });
  return item;
}

async function subscribe(session) {
  // The counter changes every 20 ms: every value in order, no gap.
  const sub = await session.createSubscription2({ requestedPublishingInterval: 10, requestedMaxKeepAliveCount: 20,
    requestedLifetimeCount: 600, publishingEnabled: true });
  const counter = await monitor(sub, "ns=1;i=9001", 5, 1, true);
  const seen = [];
  counter.on("changed", (dv) => seen.push(plain(dv.value).value));
  await sleep(1500);
  emit("counter", true, { interval: sub.publishingInterval, values: seen });
  await counter.terminate();

  // Idle: keep-alives.
  const idle = await session.createSubscription2({ requestedPublishingInterval: 10, requestedMaxKeepAliveCount: 3,
    requestedLifetimeCount: 100, publishingEnabled: true });
  let keepAlives = 0;
  idle.on("keepalive", () => ++keepAlives);
  await monitor(idle, "ns=1;i=1003", 5, 1, true);
  await sleep(500);
  emit("keepalive", keepAlives > 0, { keepAlives });
  await idle.terminate();

  // "reads" changes at every sample: a slow subscription's queues overflow.
  for (const discardOldest of [true, false]) {
    const slow = await session.createSubscription2({ requestedPublishingInterval: 200, requestedMaxKeepAliveCount: 10,
      requestedLifetimeCount: 100, publishingEnabled: true });
    const batches = [];
    slow.on("raw_notification", (m) => {
      for (const d of m.notificationData || []) {
        if (!d.monitoredItems) continue;
        batches.push(d.monitoredItems.map((n) => ({ value: plain(n.value.value).value,
          overflow: (n.value.statusCode.value & 0x480) === 0x480 })));
      }
    });
    await monitor(slow, "ns=1;i=9002", 5, 3, discardOldest);
    await sleep(1000);
    emit("overflow", true, { discardOldest, batches });
    await slow.terminate();
  }
  await sub.terminate();
  emit("terminated", true);
}

// A TCP relay to the server whose connections can be cut, as a network would drop them.
async function relay() {
  const target = new URL(url.replace("opc.tcp:", "http:"));
  const sockets = new Set();
  const server = net.createServer((inbound) => {
    const outbound = net.connect(Number(target.port), target.hostname);
    for (const [a, b] of [[inbound, outbound], [outbound, inbound]]) {
      sockets.add(a);
      a.pipe(b);
      a.on("error", () => b.destroy());
      a.on("close", () => { sockets.delete(a); b.destroy(); });
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `opc.tcp://127.0.0.1:${server.address().port}`, cut: () => { for (const x of sockets) x.destroy(); } };
}

async function withSession(extra, body, connectUrl) {
  const certificateManager = new OPCUACertificateManager({ rootFolder: path.resolve(pki),
    automaticallyAcceptUnknownCertificate: true });
  const client = makeClient(certificateManager, extra);
  await client.connect(connectUrl || url);
  const session = await client.createSession();
  emit("session", true);
  await body(client, session);
  return client;
}

async function reads(session, ms) {
  const items = ["ns=1;i=1003", "ns=1;i=2003", "ns=1;i=3004", "ns=1;i=9001"].map((nodeId) =>
    ({ nodeId, attributeId: AttributeIds.Value }));
  const until = Date.now() + ms;
  const times = [];
  const bad = [];
  while (Date.now() < until) {
    try {
      const r = await session.read(items);
      if (r.every((v) => v.statusCode.isGood())) times.push(Date.now());
      else bad.push(r.map((v) => v.statusCode.name).join(","));
    } catch (err) {
      bad.push(failure(err).message);
    }
    await sleep(10);
  }
  emit("reads", bad.length === 0, { times, bad });
}

// Sends one request as it is; its response and service result, or the status a ServiceFault
// gave (or the error text).
function raw(session, request) {
  return new Promise((resolve) => session._performMessageTransaction(request, (err, response) => {
    if (response) return resolve({ status: response.responseHeader.serviceResult.name, response });
    const text = failure(err).message;
    const named = /\b(Bad[A-Za-z]+)\b/.exec(text);
    resolve({ status: named ? named[1] : text });
  }));
}

async function floods(session) {
  const many = [];
  for (let i = 0; i < 100000; ++i) many.push({ nodeId: "ns=1;i=1003", attributeId: AttributeIds.Value });
  const big = await raw(session, new types.ReadRequest({ nodesToRead: many, timestampsToReturn: TimestampsToReturn.Neither }));
  emit("read_100000", true, { status: big.status });

  // A keep-alive every 10 ms answers the queued requests one by one.
  const created = await raw(session, new types.CreateSubscriptionRequest({ requestedPublishingInterval: 10,
    requestedLifetimeCount: 300, requestedMaxKeepAliveCount: 1, publishingEnabled: true }));
  const id = created.response.subscriptionId;
  const statuses = {};
  await Promise.all(Array.from({ length: 200 }, () => raw(session, new types.PublishRequest({ subscriptionAcknowledgements: [] }))
    .then((r) => { statuses[r.status] = (statuses[r.status] || 0) + 1; })));
  await raw(session, new types.DeleteSubscriptionsRequest({ subscriptionIds: [id] }));
  emit("publish_flood", true, { statuses });

  const sub = await raw(session, new types.CreateSubscriptionRequest({ requestedPublishingInterval: 1000,
    requestedLifetimeCount: 300, requestedMaxKeepAliveCount: 10, publishingEnabled: false }));
  const subId = sub.response.subscriptionId;
  let created_items = 0, deleted_items = 0;
  for (let round = 0; round < 5; ++round) {
    const items = Array.from({ length: 2000 }, (_, i) => ({ itemToMonitor: { nodeId: "ns=1;i=1003", attributeId: AttributeIds.Value },
      monitoringMode: 2, requestedParameters: { clientHandle: i, samplingInterval: 100, queueSize: 1, discardOldest: true } }));
    const c = await raw(session, new types.CreateMonitoredItemsRequest({ subscriptionId: subId, timestampsToReturn: TimestampsToReturn.Both, itemsToCreate: items }));
    const ids = (c.response ? c.response.results : []).filter((x) => x.statusCode.isGood()).map((x) => x.monitoredItemId);
    created_items += ids.length;
    const d = await raw(session, new types.DeleteMonitoredItemsRequest({ subscriptionId: subId, monitoredItemIds: ids }));
    deleted_items += (d.response ? d.response.results : []).filter((x) => x.isGood()).length;
  }
  await raw(session, new types.DeleteSubscriptionsRequest({ subscriptionIds: [subId] }));
  emit("items", created_items === 10000 && deleted_items === 10000, { created: created_items, deleted: deleted_items });
}

async function main() {
  if (scenario === "floods") {
    const client = await withSession({}, async (c, session) => {
      await floods(session);
      await session.close();
    });
    await client.disconnect();
    return;
  }
  if (scenario === "reads") {
    const client = await withSession({}, async (c, session) => {
      await reads(session, Number(process.argv[5]));
      await session.close();
    });
    await client.disconnect();
    return;
  }
  if (scenario === "browse" || scenario === "read" || scenario === "write" || scenario === "subscribe") {
    const client = await withSession({}, async (c, session) => {
      await { browse, read, write, subscribe }[scenario](session);
      await session.close();
    });
    await client.disconnect();
    return;
  }
  if (scenario === "keepalive") {
    const client = await withSession({ requestedSessionTimeout: 1500, keepSessionAlive: true }, async (c, session) => {
      let pings = 0;
      session.on("keepalive", () => ++pings);
      await sleep(5000);
      const dv = await session.read({ nodeId: "ns=1;i=1003", attributeId: AttributeIds.Value });
      emit("alive", dv.statusCode.isGood() && pings > 0, { pings, status: dv.statusCode.name, timeout: session.timeout });
      await session.close();
    });
    await client.disconnect();
    return;
  }
  if (scenario === "expire") {
    const client = await withSession({ requestedSessionTimeout: 1000, keepSessionAlive: false }, async (c, session) => {
      // The client answers a lost session by making a new one: the session id changes.
      const before = session.sessionId.toString();
      let closed = null;
      session.on("session_closed", (statusCode) => { closed = statusCode ? statusCode.name : "closed"; });
      await sleep(3000);
      let outcome;
      try {
        const dv = await session.read({ nodeId: "ns=1;i=1003", attributeId: AttributeIds.Value });
        outcome = dv.statusCode.name;
      } catch (err) {
        outcome = failure(err).message;
      }
      const after = session.sessionId.toString();
      emit("expired", before !== after || closed !== null || outcome !== "Good", { before, after, closed, outcome });
    });
    await client.disconnect();
    return;
  }
  if (scenario === "reconnect") {
    const link = await relay();
    const client = await withSession({ connectionStrategy: { maxRetry: 20, initialDelay: 100, maxDelay: 500 } },
      async (c, session) => {
        const before = session.sessionId.toString();
        const restored = new Promise((resolve) => c.once("connection_reestablished", resolve));
        const lost = new Promise((resolve) => c.once("connection_lost", resolve));
        link.cut();  // the channel's connection drops under the session
        await lost;
        emit("lost", true);
        await Promise.race([restored, sleep(20000)]);
        const dv = await session.read({ nodeId: "ns=1;i=1003", attributeId: AttributeIds.Value });
        // The same session, re-activated on a new channel.
        emit("restored", dv.statusCode.isGood() && session.sessionId.toString() === before,
          { status: dv.statusCode.name, value: plain(dv.value), before, after: session.sessionId.toString() });
        await session.close();
      }, link.url);
    await client.disconnect();
    return;
  }
  if (scenario === "vanish" || scenario === "close") {
    await withSession({ requestedSessionTimeout: 1000, keepSessionAlive: false }, async (c, session) => {
      const sub = await session.createSubscription2({ requestedPublishingInterval: 50, requestedMaxKeepAliveCount: 10,
        requestedLifetimeCount: 1000, publishingEnabled: true });
      await monitor(sub, "ns=1;i=1003", 50, 1, true);
      emit("subscribed", true);
      if (scenario === "close") {
        await session.close(true);
        emit("closed", true);
        await c.disconnect();
      }
    });
    return exit(0);  // "vanish": no CloseSession, no CloseSecureChannel
  }
  emit("scenario", false, { message: "unknown scenario " + scenario });
}

main().then(() => exit(0), (err) => { emit("fatal", false, failure(err)); exit(1); });
