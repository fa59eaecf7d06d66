"use strict";

// The backend: commands answered through promises, and events.
const Bridge = (() => {
  // Calls a backend command; a bridge that is missing or throws becomes a rejected promise so
  // every caller handles failure in one place.
  function invoke(command, args) {
    try {
      const bridge = window.orloBridge;
      if (!bridge || typeof bridge.invoke !== "function") {
        return Promise.reject("Backend bridge is unavailable");
      }
      return Promise.resolve(args === undefined ? bridge.invoke(command) : bridge.invoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function listen(event, handler) {
    const bridge = window.orloBridge;
    if (bridge && typeof bridge.listen === "function") {
      bridge.listen(event, handler);
    }
  }

  // The bridge rejects with the backend's error string; anything else is shown as its message
  // or, failing that, as its JSON text.
  function errorText(error) {
    if (typeof error === "string") return error;
    if (error instanceof Error) return error.message;
    return jsonText(error);
  }

  return { invoke, listen, errorText };
})();
