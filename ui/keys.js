"use strict";

// The two authorization keys: made here, kept in local storage, shown masked.
const Keys = (() => {
  const AUTH_KEYS_STORAGE_KEY = "tavrin-media-server-auth-keys";
  const WEB_USER = "tavrin-web-read";
  const EXTENSION_USER = "tavrin-extension-publish";

  let authKeys = { web: "", extension: "" };

  function makeKey(user) {
    const bytes = new Uint8Array(24);
    window.crypto.getRandomValues(bytes);
    let secret = "";
    for (const byte of bytes) secret += byte.toString(16).padStart(2, "0");
    return "Basic " + window.btoa(user + ":" + secret);
  }

  // Shows the scheme and the last four characters of the token. A key without a scheme is
  // masked whole rather than shown as a bare scheme.
  function maskKey(key) {
    const text = String(key);
    const space = text.indexOf(" ");
    const scheme = space < 0 ? "" : text.slice(0, space);
    let token = space < 0 ? text : text.slice(space + 1);
    const end = token.indexOf(" ");
    if (end >= 0) token = token.slice(0, end);
    const maskedToken = token.length > 4 ? "\u2022".repeat(8) + token.slice(-4) : token;
    return space < 0 ? maskedToken : scheme + " " + maskedToken;
  }

  function isUsableKey(value) {
    return typeof value === "string" && value.length > 0;
  }

  // Loads the stored keys, making whatever is missing. Returns the log notices to add once the
  // log exists.
  function loadKeys() {
    const stored = readStoredJson(AUTH_KEYS_STORAGE_KEY);
    if (stored === undefined) {
      authKeys = { web: makeKey(WEB_USER), extension: makeKey(EXTENSION_USER) };
      writeStoredJson(AUTH_KEYS_STORAGE_KEY, authKeys);
      return [];
    }
    const notices = [];
    const web = isPlainObject(stored) && isUsableKey(stored.web) ? stored.web : null;
    const extension = isPlainObject(stored) && isUsableKey(stored.extension) ? stored.extension : null;
    authKeys = {
      web: web === null ? makeKey(WEB_USER) : web,
      extension: extension === null ? makeKey(EXTENSION_USER) : extension,
    };
    if (extension === null) {
      notices.push("The stored extension authorization key was unusable and has been replaced; paste the new key into the Orlo Recorder extension.");
    }
    if (web === null) {
      notices.push("The stored web authorization key was unusable and has been replaced; enter the new key in the Tavrin website settings.");
    }
    if (notices.length > 0) writeStoredJson(AUTH_KEYS_STORAGE_KEY, authKeys);
    return notices;
  }

  function renderKeys() {
    renderKey(byId("web-auth-key"), authKeys.web);
    renderKey(byId("extension-auth-key"), authKeys.extension);
  }

  function renderKey(display, key) {
    const wasRevealed = display.dataset.revealed === "true";
    const masked = maskKey(key);
    display.dataset.secret = key;
    display.dataset.masked = masked;
    display.dataset.revealed = "false";
    display.textContent = masked;
    if (wasRevealed) {
      for (const button of revealButtonsFor(display.id)) setRevealLook(button, false);
    }
  }

  function revealButtonsFor(id) {
    return Array.from(document.querySelectorAll("[data-reveal-target]")).filter(
      (button) => button.dataset.revealTarget === id
    );
  }

  function setRevealLook(button, revealed) {
    button.classList.toggle("is-visible", revealed);
    button.setAttribute("aria-pressed", revealed ? "true" : "false");
    button.setAttribute("aria-label", revealed ? "Hide authorization" : "Show authorization");
  }

  function toggleReveal(button) {
    const display = byId(button.dataset.revealTarget);
    if (!display) return;
    const revealed = display.dataset.revealed !== "true";
    display.dataset.revealed = revealed ? "true" : "false";
    display.textContent = revealed ? display.dataset.secret || "" : display.dataset.masked || "";
    setRevealLook(button, revealed);
  }

  // The keys in use: {web, extension}.
  function current() {
    return authKeys;
  }

  // A new pair of keys, not yet in use.
  function fresh() {
    return { web: makeKey(WEB_USER), extension: makeKey(EXTENSION_USER) };
  }

  // Puts the given keys in use: stored and shown.
  function replace(keys) {
    authKeys = keys;
    writeStoredJson(AUTH_KEYS_STORAGE_KEY, authKeys);
    renderKeys();
  }

  return { load: loadKeys, render: renderKeys, toggleReveal, current, fresh, replace };
})();
