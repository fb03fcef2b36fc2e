// node-opcua-server with the test record (peer_space.js) as a process of its own, for the
// benchmarks: node peer_server.js <port> <pki-folder> <count>. Writes
// {"step": "listening", "ok": true, "url": ...} once it serves, and ends when its standard input
// closes.
"use strict";
const { startPeer } = require("./peer_space");
const { emit, exit, failure } = require("./client_common");

const [port, pki, count] = process.argv.slice(2);
startPeer({ port: Number(port), pki, count: Number(count), applicationUri: "urn:quarbel:opcua:server" }).then(
  (peer) => {
    emit("listening", true, { url: peer.url });
    process.stdin.resume();
    process.stdin.on("end", () => peer.server.shutdown(0).then(() => exit(0)));
  },
  (err) => { emit("fatal", false, failure(err)); exit(1); });
