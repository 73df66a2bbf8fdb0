// What the console's page benchmarks share: headless Chromium, a child's end, and the run.
"use strict";
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.QORVA_CHROMIUM || "/usr/bin/chromium";

const launchChromium = () =>
  chromium.launch({
    executablePath: CHROMIUM,
    args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });

// Ends a child of the benchmark, killing it when it will not go, and waits for it.
async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.on("exit", r));
  child.kill();
  const ended = await Promise.race([gone.then(() => true), new Promise((r) => setTimeout(() => r(false), 10000))]);
  if (!ended) {
    child.kill("SIGKILL");
    await gone;
  }
}

// Runs the benchmark's main; a failure is printed and ends the process with 1.
function run(main) {
  main().catch((e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
  });
}

module.exports = { launchChromium, stop, run };
