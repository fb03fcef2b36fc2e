// Drives node-opcua-client against a server and writes one JSON object per line on standard
// output: {"step": ..., "ok": true|false, ...}. Usage:
//   node session.js <endpoint-url> <pki-folder> <scenario> [user] [password]
// Scenarios: "anonymous" (connect with endpointMustExist, session, GetEndpoints, close),
// "username" (a session with a user name and password), "many" (20 clients with a session each
// at once), "renewal" (a 2 s token lifetime kept for 6 s while GetEndpoints is called).
"use strict";
const path = require("path");
const { UserTokenType } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

const [url, pki, scenario, user, password] = process.argv.slice(2);

const { emit, exit, failure, makeClient } = require("./client_common");

async function many(certificateManager, count) {
  // The first client makes the client certificate; the others then share it.
  const first = makeClient(certificateManager);
  await first.connect(url);
  await first.disconnect();
  const clients = [];
  for (let i = 0; i < count; ++i) clients.push(makeClient(certificateManager));
  const results = await Promise.allSettled(clients.map(async (client) => {
    await client.connect(url);
    const session = await client.createSession();
    await client.getEndpoints();
    return { client, session };
  }));
  const failed = results.filter((r) => r.status !== "fulfilled");
  emit("many", failed.length === 0, { sessions: results.length - failed.length,
    message: failed.length ? String(failed[0].reason) : undefined });
  for (const r of results) if (r.status === "fulfilled") await r.value.session.close();
  for (const c of clients) await c.disconnect();
}

async function renewal(certificateManager) {
  const client = makeClient(certificateManager, { defaultSecureTokenLifetime: 2000 });
  let renewals = 0;
  client.on("security_token_renewed", () => { ++renewals; });
  await client.connect(url);
  const session = await client.createSession();
  let calls = 0, failures = 0;
  const until = Date.now() + 6000;
  while (Date.now() < until) {
    try { await client.getEndpoints(); ++calls; } catch (err) { ++failures; }
    await new Promise((r) => setTimeout(r, 100));
  }
  emit("renewal", failures === 0 && renewals > 0, { renewals, calls, failures });
  await session.close();
  await client.disconnect();
}

async function main() {
  const certificateManager = new OPCUACertificateManager({
    rootFolder: path.resolve(pki),
    automaticallyAcceptUnknownCertificate: true,
  });
  if (scenario === "many") return many(certificateManager, 20);
  if (scenario === "renewal") return renewal(certificateManager);
  const client = makeClient(certificateManager);
  try {
    await client.connect(url);
    emit("connect", true);
  } catch (err) {
    emit("connect", false, failure(err));
    return;
  }
  let session;
  try {
    const identity = scenario === "username"
      ? { type: UserTokenType.UserName, userName: user, password }
      : { type: UserTokenType.Anonymous };
    session = await client.createSession(identity);
    emit("session", true);
  } catch (err) {
    emit("session", false, failure(err));
  }
  try {
    const endpoints = await client.getEndpoints();
    emit("endpoints", true, { count: endpoints.length, url: endpoints.length ? endpoints[0].endpointUrl : null });
  } catch (err) {
    emit("endpoints", false, failure(err));
  }
  if (session) {
    try {
      await session.close();
      emit("close", true);
    } catch (err) {
      emit("close", false, failure(err));
    }
  }
  await client.disconnect();
  emit("disconnect", true);
}

main().then(() => exit(0), (err) => { emit("fatal", false, failure(err)); exit(1); });
