"use strict";

// Loopback ports for the application under test to listen on (its DevTools port, MediaMTX's
// ports). The system chooses each one; every listener stays open until all of a call's ports
// are chosen, so one call never gets the same port twice, and a port once handed out is not
// handed out again in this process (a later call skips it while the earlier user may still
// be starting).

const net = require("node:net");

const handedOut = new Set();

// A TCP listener on loopback, on a port of the system's choosing.
function listenOnLoopback() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

// `count` distinct ports that were free a moment ago, none handed out before by this process.
async function freePorts(count) {
  const listeners = [];
  const chosen = [];
  try {
    while (chosen.length < count) {
      const server = await listenOnLoopback();
      listeners.push(server);
      const { port } = server.address();
      if (!handedOut.has(port)) chosen.push(port);
    }
  } finally {
    await Promise.all(listeners.map((server) => new Promise((resolve) => server.close(resolve))));
  }
  for (const port of chosen) handedOut.add(port);
  return chosen;
}

async function freePort() {
  const [port] = await freePorts(1);
  return port;
}

module.exports = { freePorts, freePort, listenOnLoopback };
