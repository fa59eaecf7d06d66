"use strict";

// Small helpers shared by every script of the page. The page's scripts are loaded in order by
// index.html; each one after this defines one constant object for its job and keeps its own
// state private.

const byId = (id) => document.getElementById(id);

function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function jsonText(value) {
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch (_) {
    return String(value);
  }
}

// ---- local storage ----

// Returns the parsed value, or undefined when nothing usable is stored (absent or not JSON).
function readStoredJson(key) {
  let raw = null;
  try {
    raw = window.localStorage.getItem(key);
  } catch (_) {
    return undefined;
  }
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch (_) {
    return undefined;
  }
}

function writeStoredJson(key, value) {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch (_) {
    // Storage full or refused: the page goes on with what it has in memory.
  }
}
