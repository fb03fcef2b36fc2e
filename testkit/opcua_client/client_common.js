// What session.js and services.js share: their output lines and the client they make.
"use strict";
const {
  OPCUAClient, MessageSecurityMode, SecurityPolicy,
} = require("node-opcua-client");

function emit(step, ok, extra) {
  process.stdout.write(JSON.stringify(Object.assign({ step, ok }, extra || {})) + "\n");
}

// Ends the process once everything written to standard output has reached it: process.exit
// alone drops what a full pipe has not taken yet (the last lines of a long report).
function exit(code) {
  process.stdout.write("", () => process.exit(code));
}

function failure(err) {
  return { message: String(err && err.message ? err.message : err) };
}

function makeClient(certificateManager, extra) {
  return OPCUAClient.create(Object.assign({
    applicationName: "QuarbelTestClient",
    applicationUri: "urn:quarbel:test:client",
    endpointMustExist: true,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    clientCertificateManager: certificateManager,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 60000,
  }, extra || {}));
}

module.exports = { emit, exit, failure, makeClient };
