"use strict";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` until it returns a truthy value and returns that value; fails after `timeout`
// milliseconds with a message naming what was awaited (and `describe()`'s text, if given).
async function waitFor(check, { timeout = 10000, interval = 50, what = "condition", describe } = {}) {
  const deadline = Date.now() + timeout;
  let lastError = null;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      lastError = null;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      const details = [
        lastError ? `last error: ${lastError.message}` : "",
        describe ? describe() : "",
      ].filter(Boolean);
      throw new Error(`timed out after ${timeout} ms waiting for ${what}\n${details.join("\n")}`);
    }
    await sleep(interval);
  }
}

module.exports = { sleep, waitFor };
