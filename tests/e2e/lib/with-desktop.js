"use strict";

// Runs a command on one shared virtual desktop: starts Xvfb, openbox and trayer, runs the
// command with E2E_DISPLAY naming that display, ends the desktop however the command ends,
// and exits with the command's status.

const { spawn } = require("node:child_process");
const { startDesktop } = require("./desktop");

async function main() {
  const [command, ...args] = process.argv.slice(2);
  const desktop = await startDesktop();
  const child = spawn(command, args, {
    stdio: "inherit",
    env: { ...process.env, E2E_DISPLAY: desktop.display },
  });
  const forward = (signal) => child.kill(signal);
  process.on("SIGINT", forward);
  process.on("SIGTERM", forward);
  const status = await new Promise((resolve) => {
    child.on("exit", (code, signal) => resolve(code ?? 128 + (signal === "SIGKILL" ? 9 : 15)));
  });
  await desktop.stop();
  process.exit(status);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
