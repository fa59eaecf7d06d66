"use strict";

// Acting on the page as a user does: real mouse events at the centre of an element's box and
// real key events, dispatched through the DevTools Input domain; reading only what the page
// shows.

const { waitFor } = require("./wait");

const KEYS = {
  Backspace: { code: "Backspace", keyCode: 8 },
  Tab: { code: "Tab", keyCode: 9 },
  Enter: { code: "Enter", keyCode: 13, text: "\r" },
  Escape: { code: "Escape", keyCode: 27 },
  Delete: { code: "Delete", keyCode: 46 },
  ArrowUp: { code: "ArrowUp", keyCode: 38 },
  ArrowDown: { code: "ArrowDown", keyCode: 40 },
  End: { code: "End", keyCode: 35 },
  Home: { code: "Home", keyCode: 36 },
};

const MODIFIERS = { Alt: 1, Control: 2, Meta: 4, Shift: 8 };

class Page {
  constructor(session) {
    this.session = session;
  }

  evaluate(expression, options) {
    return this.session.evaluate(expression, options);
  }

  call(fn, ...args) {
    return this.session.call(fn, ...args);
  }

  // The centre of the element's box in the viewport after scrolling it into view; fails when
  // the element is not displayed or something else covers that point.
  async centreOf(selector) {
    const box = await this.call((query) => {
      const element = document.querySelector(query);
      if (!element) return { error: `no element matches ${query}` };
      element.scrollIntoView({ block: "center", inline: "center" });
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) return { error: `${query} is not displayed` };
      const x = rect.left + rect.width / 2;
      const y = rect.top + rect.height / 2;
      const top = document.elementFromPoint(x, y);
      if (top !== element && !element.contains(top)) {
        return { error: `${query} is covered by ${top ? top.outerHTML.slice(0, 120) : "nothing"}` };
      }
      return { x, y };
    }, selector);
    if (box.error) throw new Error(box.error);
    return box;
  }

  async mouse(type, x, y, extra = {}) {
    await this.session.send("Input.dispatchMouseEvent", { type, x, y, ...extra });
  }

  // Moves the pointer onto the element and clicks it with the left button.
  async click(selector, { modifiers = [] } = {}) {
    const { x, y } = await this.centreOf(selector);
    const mask = modifiers.reduce((sum, name) => sum | MODIFIERS[name], 0);
    await this.mouse("mouseMoved", x, y, { modifiers: mask });
    await this.mouse("mousePressed", x, y, { button: "left", buttons: 1, clickCount: 1, modifiers: mask });
    await this.mouse("mouseReleased", x, y, { button: "left", buttons: 0, clickCount: 1, modifiers: mask });
  }

  // Presses and releases one named key (see KEYS) or one character, with optional modifiers.
  async press(key, { modifiers = [] } = {}) {
    const mask = modifiers.reduce((sum, name) => sum | MODIFIERS[name], 0);
    const named = KEYS[key];
    let down;
    if (named) {
      down = { key, code: named.code, windowsVirtualKeyCode: named.keyCode, text: named.text };
    } else {
      const upper = key.toUpperCase();
      const isLetter = /^[a-z]$/i.test(key);
      down = {
        key,
        code: isLetter ? `Key${upper}` : /^[0-9]$/.test(key) ? `Digit${key}` : undefined,
        windowsVirtualKeyCode: isLetter || /^[0-9]$/.test(key) ? upper.charCodeAt(0) : undefined,
        text: mask & (MODIFIERS.Control | MODIFIERS.Alt | MODIFIERS.Meta) ? undefined : key,
      };
    }
    const type = down.text === undefined ? "rawKeyDown" : "keyDown";
    await this.session.send("Input.dispatchKeyEvent", {
      type,
      modifiers: mask,
      ...down,
      unmodifiedText: down.text,
    });
    await this.session.send("Input.dispatchKeyEvent", {
      type: "keyUp",
      modifiers: mask,
      key: down.key,
      code: down.code,
      windowsVirtualKeyCode: down.windowsVirtualKeyCode,
    });
  }

  // Types text into the focused element, one key press per character.
  async type(text) {
    for (const character of text) await this.press(character);
  }

  // Clicks the input, selects its content with Ctrl+A, deletes it and types `text`.
  async fill(selector, text) {
    await this.click(selector);
    await this.press("a", { modifiers: ["Control"] });
    await this.press("Backspace");
    await this.type(text);
  }

  // The text the element shows (its rendered text).
  text(selector) {
    return this.call((query) => {
      const element = document.querySelector(query);
      if (!element) throw new Error(`no element matches ${query}`);
      return element.innerText;
    }, selector);
  }

  value(selector) {
    return this.call((query) => document.querySelector(query).value, selector);
  }

  // Whether the element is displayed (has a box and is not hidden).
  visible(selector) {
    return this.call((query) => {
      const element = document.querySelector(query);
      if (!element) return false;
      const rect = element.getBoundingClientRect();
      return rect.width > 0 && rect.height > 0 && getComputedStyle(element).visibility !== "hidden";
    }, selector);
  }

  classes(selector) {
    return this.call((query) => [...document.querySelector(query).classList], selector);
  }

  // Waits until the element's text satisfies `expected` (a string, RegExp or predicate).
  async waitForText(selector, expected, { timeout = 10000 } = {}) {
    const matches =
      typeof expected === "function"
        ? expected
        : expected instanceof RegExp
          ? (text) => expected.test(text)
          : (text) => text === expected;
    let last = null;
    try {
      return await waitFor(
        async () => {
          last = await this.text(selector);
          return matches(last) ? last : null;
        },
        { timeout, what: `${selector} to show ${expected}` },
      );
    } catch (error) {
      error.message += `\nlast text of ${selector}: ${JSON.stringify(last)}`;
      throw error;
    }
  }

  // The log lines the Logs view shows, as { time, message, kind } objects.
  logLines() {
    return this.evaluate(`[...document.querySelectorAll("#log-output .log-line")].map((line) => {
      const time = line.querySelector("b, strong")?.textContent ?? "";
      const kind = [...line.classList].find((c) => c.startsWith("log-") && c !== "log-line");
      return { time, message: line.textContent.slice(time.length + 1), kind: kind ? kind.slice(4) : "" };
    })`);
  }

  // Waits until a log line whose message satisfies `predicate` is shown and returns it.
  async waitForLogLine(predicate, { timeout = 10000, what = "a log line" } = {}) {
    const test = typeof predicate === "string" ? (m) => m === predicate : predicate instanceof RegExp ? (m) => predicate.test(m) : predicate;
    let lines = [];
    try {
      return await waitFor(
        async () => {
          lines = await this.logLines();
          return lines.find((line) => test(line.message, line));
        },
        { timeout, what },
      );
    } catch (error) {
      error.message += `\nshown log lines:\n${lines.map((l) => `[${l.kind}] ${l.message}`).join("\n")}`;
      throw error;
    }
  }
}

module.exports = { Page };
