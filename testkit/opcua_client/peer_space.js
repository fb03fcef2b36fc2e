// The independent peer: node-opcua-server publishing the same test record as
// stand_ins/opcua/tests/test_space.hpp (ns=1;i=kind*1000+index for kinds 1 Double "real_<i>",
// 2 Boolean "flag_<i>", 3 Int64 "count_<i>", even indexes writable; "counter" ns=1;i=9001 and
// "reads" ns=1;i=9002), each variable of type BaseDataVariableType, organized by Objects, with
// values through getters and setters over a plain record.
"use strict";
const path = require("path");
const { OPCUAServer } = require("node-opcua-server");
const { MessageSecurityMode, SecurityPolicy, DataType, Variant, VariantArrayType, StatusCodes } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

async function startPeer(options) {
  const { port, pki, count, applicationUri } = options;
  const server = new OPCUAServer({
    port,
    hostname: "127.0.0.1",
    serverInfo: { applicationUri, productUri: "urn:quarbel:opcua" },
    securityModes: [MessageSecurityMode.None],
    securityPolicies: [SecurityPolicy.None],
    allowAnonymous: true,
    disableDiscovery: true,
    serverCertificateManager: new OPCUACertificateManager({ rootFolder: path.resolve(pki, "server"),
      automaticallyAcceptUnknownCertificate: true }),
    userCertificateManager: new OPCUACertificateManager({ rootFolder: path.resolve(pki, "user"),
      automaticallyAcceptUnknownCertificate: true }),
  });
  await server.initialize();
  const space = server.engine.addressSpace;
  const ns = space.getOwnNamespace();
  const objects = space.rootFolder.objects;
  const record = { reals: [], flags: [], counts: [], counter: 0, reads: 0 };
  const kinds = [
    { kind: 1, name: "real", type: DataType.Double, values: record.reals, init: (i) => 0.5 * i },
    { kind: 2, name: "flag", type: DataType.Boolean, values: record.flags, init: (i) => i % 3 === 0 },
    { kind: 3, name: "count", type: DataType.Int64, values: record.counts, init: (i) => [0, i * 10] },
  ];
  function add(id, name, type, writable, get, set) {
    const v = ns.addVariable({
      nodeId: `ns=1;i=${id}`, browseName: name, displayName: { locale: "en_US", text: name },
      description: { locale: "en_US", text: "the test record's " + name },
      organizedBy: objects, typeDefinition: "BaseDataVariableType", dataType: type, valueRank: -1,
      accessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
      userAccessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
      minimumSamplingInterval: 0,
      value: { get: () => new Variant({ dataType: type, arrayType: VariantArrayType.Scalar, value: get() }),
        set: writable ? (x) => { set(x.value); return StatusCodes.Good; } : undefined },
    });
    // The peer keeps no write masks of its own: a writable node's are 1, as ours.
    if (writable) v.getWriteMask = v.getUserWriteMask = () => 1;
  }
  for (let i = 0; i < count; ++i) {
    for (const k of kinds) {
      k.values[i] = k.init(i);
      add(k.kind * 1000 + i, `${k.name}_${i}`, k.type, i % 2 === 0, () => k.values[i], (v) => { k.values[i] = v; });
    }
  }
  add(9001, "counter", DataType.Int64, false, () => [0, record.counter]);
  add(9002, "reads", DataType.Int64, false, () => [0, record.reads++]);
  await server.start();
  return { server, record, url: `opc.tcp://127.0.0.1:${port}` };
}

module.exports = { startPeer };
