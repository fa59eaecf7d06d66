#pragma once

// The channel between orlo-media-server (the supervisor: core, command thread, tray, single
// instance) and orlo-media-server-window (the window with the page). The supervisor starts the
// window program with pipes for its standard input and output; each side writes one JSON object
// per line, UTF-8, "\n"-terminated, and never anything else on that stream.
//
// Supervisor to window (the window program's standard input):
//   {"batch": [...]}          page events and command answers, in order, exactly as the page's
//                             bridge receives them: {"event": name, "payload": value} and
//                             {"answer": id, "ok": bool, "value": value}. The page confirms each
//                             batch ("ack" below).
//   {"order": "show"}         show the window, raise it and give it the focus.
//   {"order": "hide"}         hide the window (the close request was answered with "hide").
//   {"order": "close"}        close the window and end with exit code 0.
//   {"order": "choose-save-path", "id": n, "suggestedName": text}
//                             ask the user, in the native save dialog over the window, where to
//                             save a file; answered with "chosen-save-path".
// End of input is an order to close too: no window outlives its supervisor.
//
// Window to supervisor (the window program's standard output):
//   {"call": id, "command": name, "args": value}
//                             the page invoked a command (args null when it gave none).
//   {"ack": true}             the page has handled one batch.
//   {"page": "connected"}     a page has connected to the bridge (a load or a reload): what it
//                             had before is gone, so it gets the kept log again, then live events.
//   {"page": "loaded"}        the page finished loading.
//   {"window": "close-requested"}
//                             the user asked to close the window (title bar, Alt+F4); the
//                             supervisor answers with "hide" or "close".
//   {"window": "shown"} / {"window": "hidden"}
//                             the window's visibility changed.
//   {"chosen-save-path": {"id": n, "path": text or null}}
//                             the answer to "choose-save-path"; null when the user cancelled.
//
// The supervisor sets this variable in the window program's environment to its own process id;
// a window program started without it (by hand) says whom it belongs to and exits 2.

namespace orlo::window_channel {

inline constexpr const char *supervisor_variable = "ORLO_MEDIA_SERVER_SUPERVISOR";
inline constexpr const char *window_program_name = "orlo-media-server-window";

} // namespace orlo::window_channel
