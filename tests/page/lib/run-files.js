// Runs the named test files in this one process, so that they share one browser (see harness.js).
const path = require("node:path");

for (const file of process.argv.slice(2)) require(path.resolve(file));
