"use strict";

// A small DevTools protocol client for one page target of the application's web engine,
// reached on the loopback remote-debugging port.

const http = require("node:http");
const { EventEmitter } = require("node:events");
const WebSocket = require("ws");

// (A web engine still starting on a loaded machine may take seconds to answer: an answer that
// comes late still counts, where a short limit would make every try fail alike.)
function getJson(port, path) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: "127.0.0.1", port, path, timeout: 15000 }, (response) => {
      let body = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => {
        body += chunk;
      });
      response.on("end", () => {
        try {
          resolve(JSON.parse(body));
        } catch (error) {
          reject(error);
        }
      });
    });
    request.on("timeout", () => request.destroy(new Error("DevTools list timed out")));
    request.on("error", reject);
  });
}

// The page targets the engine lists, e.g. [{ url, webSocketDebuggerUrl, ... }].
async function listTargets(port) {
  const targets = await getJson(port, "/json/list");
  return targets.filter((target) => target.type === "page");
}

class DevToolsSession extends EventEmitter {
  constructor(socket) {
    super();
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    socket.on("message", (data) => this.onMessage(data));
    socket.on("close", () => {
      for (const { reject, method } of this.pending.values()) {
        reject(new Error(`DevTools connection closed during ${method}`));
      }
      this.pending.clear();
      this.emit("closed");
    });
    socket.on("error", () => {});
  }

  static connect(url) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url, { perMessageDeflate: false, maxPayload: 512 * 1024 * 1024 });
      socket.once("open", () => resolve(new DevToolsSession(socket)));
      socket.once("error", reject);
    });
  }

  onMessage(data) {
    const message = JSON.parse(data.toString());
    if (message.id !== undefined) {
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      if (message.error) {
        waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      } else {
        waiter.resolve(message.result);
      }
    } else if (message.method) {
      this.emit(message.method, message.params);
    }
  }

  // Sends one command and resolves with its result.
  send(method, params = {}, { timeout = 30000 } = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`DevTools ${method} got no answer within ${timeout} ms`));
      }, timeout);
      this.pending.set(id, {
        method,
        resolve: (value) => {
          clearTimeout(timer);
          resolve(value);
        },
        reject: (error) => {
          clearTimeout(timer);
          reject(error);
        },
      });
      this.socket.send(JSON.stringify({ id, method, params }), (error) => {
        if (error) {
          this.pending.delete(id);
          clearTimeout(timer);
          reject(error);
        }
      });
    });
  }

  // Evaluates `expression` in the page (awaiting a returned Promise) and resolves with its
  // value; a thrown exception or a rejected Promise rejects with its text.
  async evaluate(expression, { timeout } = {}) {
    const result = await this.send(
      "Runtime.evaluate",
      { expression, awaitPromise: true, returnByValue: true, userGesture: false },
      { timeout },
    );
    if (result.exceptionDetails) {
      const details = result.exceptionDetails;
      const text = details.exception?.description ?? details.exception?.value ?? details.text;
      throw new Error(`page evaluation failed: ${typeof text === "string" ? text : JSON.stringify(text)}`);
    }
    return result.result.value;
  }

  // Evaluates a function with JSON arguments, e.g. call((a, b) => a + b, 1, 2).
  call(fn, ...args) {
    return this.evaluate(`(${fn.toString()})(...${JSON.stringify(args)})`);
  }

  async screenshot() {
    const { data } = await this.send("Page.captureScreenshot", { format: "png" });
    return Buffer.from(data, "base64");
  }

  close() {
    this.socket.terminate();
  }
}

module.exports = { listTargets, DevToolsSession };
