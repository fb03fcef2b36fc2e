// Reads `count` Double nodes ns=1;i=<first>... per request in a loop for <ms> milliseconds, for
// the benchmarks, and writes {"step": "loop", "ok": ..., "requests": ..., "values": ..., "ms": ...}.
// Usage: node read_loop.js <endpoint-url> <pki-folder> <first> <count> <ms>
"use strict";
const path = require("path");
const { AttributeIds } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { emit, exit, failure, makeClient } = require("./client_common");

const [url, pki, first, count, ms] = process.argv.slice(2);

async function main() {
  const client = makeClient(new OPCUACertificateManager({ rootFolder: path.resolve(pki),
    automaticallyAcceptUnknownCertificate: true }));
  await client.connect(url);
  const session = await client.createSession();
  const items = Array.from({ length: Number(count) }, (_, i) =>
    ({ nodeId: `ns=1;i=${Number(first) + i}`, attributeId: AttributeIds.Value }));
  let requests = 0, values = 0, bad = 0;
  const start = Date.now();
  while (Date.now() - start < Number(ms)) {
    const results = await session.read(items, 0);
    ++requests;
    for (const r of results) r.statusCode.isGood() ? ++values : ++bad;
  }
  const elapsed = Date.now() - start;
  await session.close();
  await client.disconnect();
  emit("loop", bad === 0, { requests, values, bad, ms: elapsed });
}

main().then(() => exit(0), (err) => { emit("fatal", false, failure(err)); exit(1); });
