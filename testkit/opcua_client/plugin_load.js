// A load on the embedded simulation server for its benchmark: reads `count` Double nodes
// ns=1;i=<first>... per request in a loop, with a subscription to the time node (5 ms
// publishing and sampling), until the wall-clock time <end-ms> (milliseconds since the epoch).
// The simulation publishes the wall-clock time in seconds as its time, so the delay of a
// notification is the time it arrives minus the value it carries. Counts only what falls after
// <start-ms>, and writes {"step": "load", "ok": ..., "requests": ..., "values": ..., "ms": ...,
// "notifications": ..., "delayMeanMs": ..., "delayMaxMs": ...}.
// Usage: node plugin_load.js <endpoint-url> <pki-folder> <first> <count> <start-ms> <end-ms>
"use strict";
const path = require("path");
const { AttributeIds, ClientMonitoredItem, TimestampsToReturn } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { performance } = require("perf_hooks");
const { emit, exit, failure, makeClient } = require("./client_common");

const [url, pki, first, count, startMs, endMs] = process.argv.slice(2);
const now = () => performance.timeOrigin + performance.now();

async function main() {
  const client = makeClient(new OPCUACertificateManager({ rootFolder: path.resolve(pki),
    automaticallyAcceptUnknownCertificate: true }));
  await client.connect(url);
  const session = await client.createSession();
  const sub = await session.createSubscription2({ requestedPublishingInterval: 5, requestedMaxKeepAliveCount: 10,
    requestedLifetimeCount: 1000, publishingEnabled: true, maxNotificationsPerPublish: 0 });
  const item = ClientMonitoredItem.create(sub, { nodeId: "ns=0;i=10004", attributeId: AttributeIds.Value },
    { samplingInterval: 5, queueSize: 1, discardOldest: true }, TimestampsToReturn.Neither);
  let notifications = 0, delaySum = 0, delayMax = 0;
  item.on("changed", (dv) => {
    const arrived = now();
    if (arrived < Number(startMs) || arrived > Number(endMs)) return;
    const delay = arrived - 1000 * dv.value.value;
    ++notifications;
    delaySum += delay;
    delayMax = Math.max(delayMax, delay);
  });
  const items = Array.from({ length: Number(count) }, (_, i) =>
    ({ nodeId: `ns=1;i=${Number(first) + i}`, attributeId: AttributeIds.Value }));
  let requests = 0, values = 0, bad = 0;
  while (now() < Number(endMs)) {
    const results = await session.read(items, 0);
    if (now() < Number(startMs)) continue;
    ++requests;
    for (const r of results) r.statusCode.isGood() ? ++values : ++bad;
  }
  await sub.terminate();
  await session.close();
  await client.disconnect();
  emit("load", bad === 0 && requests > 0, { requests, values, bad, ms: Number(endMs) - Number(startMs), notifications,
    delayMeanMs: notifications ? delaySum / notifications : null, delayMaxMs: delayMax });
}

main().then(() => exit(0), (err) => { emit("fatal", false, failure(err)); exit(1); });
