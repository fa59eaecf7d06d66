// Injected into the control panel page before its own script, right after qwebchannel.js.
// Builds window.orloBridge on top of the web channel object "orloBackend":
//   invoke(command, args) -> Promise of the command's JSON result, rejected with its error text
//   listen(event, handler) -> calls handler(payload) for each page event of that name
(() => {
  "use strict";
  // Only the panel's own top-level document gets the bridge, never a frame inside it.
  if (window.top !== window || window.orloBridge) return;

  const pending = new Map();
  const listeners = new Map();
  const waiting = [];
  // Ids start at a random point, so that an answer still on its way to a page that has since
  // been reloaded cannot settle a call of the new page.
  let nextId = 1 + Math.floor(Math.random() * 0x3fffffff);
  let backend = null;

  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    (ok ? call.resolve : call.reject)(value);
  }

  // One batch holds events and answers in the order the backend sent them. Confirming it
  // lets the next one come: a flood of log lines waits in the backend, not in this page.
  function deliver(batchJson) {
    let batch = [];
    try {
      batch = JSON.parse(batchJson);
    } catch (error) {
      console.error(error);
    }
    // Anything but a list of message objects is passed over, so that one bad entry neither
    // loses the rest nor leaves the batch unconfirmed.
    if (!Array.isArray(batch)) {
      console.error("bridge: a batch that is not a list was dropped");
      batch = [];
    }
    try {
      for (const message of batch) {
        if (message === null || typeof message !== "object") continue;
        if ("answer" in message) {
          settle(message.answer, message.ok, message.value);
          continue;
        }
        const handlers = listeners.get(message.event);
        if (!handlers) continue;
        for (const handler of [...handlers]) {
          try {
            handler(message.payload);
          } catch (error) {
            console.error(error);
          }
        }
      }
    } finally {
      backend.acknowledge();
    }
  }

  // The page says it is connected, and the backend then sends the kept log, only once the
  // page's own scripts have run and listen: the channel can be up before them, and a batch
  // delivered then would confirm log lines that no listener took. The page's scripts are
  // deferred, and they run after the document reads "interactive", while the channel's
  // messages are handled in between: only DOMContentLoaded tells that they ran. This script
  // runs as the document is created, so it never misses that event.
  let connected = false;
  let scriptsRan = false;
  let channelUp = false;
  function connectWhenBothReady() {
    if (connected || !scriptsRan || !channelUp) return;
    backend.pageConnected();
    connected = true;
    for (const send of waiting.splice(0)) send();
  }
  document.addEventListener(
    "DOMContentLoaded",
    () => {
      scriptsRan = true;
      connectWhenBothReady();
    },
    { once: true }
  );

  new QWebChannel(qt.webChannelTransport, (channel) => {
    backend = channel.objects.orloBackend;
    backend.messagesArrived.connect(deliver);
    channelUp = true;
    connectWhenBothReady();
  });

  const bridge = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const argsJson = args === undefined ? "null" : JSON.stringify(args);
        const id = nextId;
        nextId = nextId >= 0x7ffffffe ? 1 : nextId + 1;
        pending.set(id, { resolve, reject });
        const send = () => backend.invoke(id, String(command), argsJson === undefined ? "null" : argsJson);
        if (connected) send();
        else waiting.push(send);
      });
    },
    listen(event, handler) {
      if (typeof handler !== "function") return Promise.reject("listen needs a function");
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => listeners.get(name).delete(handler));
    },
  };
  Object.defineProperty(window, "orloBridge", {
    value: Object.freeze(bridge),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();
