"use strict";
// What the page's browser tests share: Debian's Chromium through
// playwright-core, a page opened as root's local session or after a real
// login, screenshots, and commands run on the gateway side (harness.py set
// it up and passes its paths in the environment).
const { chromium } = require("playwright-core");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const URL = process.env.PAGE_URL;
const LOGIN_URL = process.env.PAGE_LOGIN_URL;
const PAGE = "/cockpit/@localhost/wrenlink/index.html";
const SHOTS = process.env.PAGE_SCREENSHOTS;
const WORK = process.env.PAGE_WORK;
// Generous: the machine may be loaded. What the page must do within a
// stated time (the input within 1 s) is measured, not waited for.
const DEADLINE = 30000;

async function launch() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
  });
}

// Every text the browser received: page content over HTTP and every
// WebSocket frame, so that a test can show a secret never reached it.
function recordTraffic(page) {
  const seen = [];
  page.on("response", async (r) => {
    try { seen.push(await r.text()); } catch { /* redirects and aborted loads have no body */ }
  });
  page.on("websocket", (ws) => {
    ws.on("framereceived", (f) => seen.push(typeof f.payload === "string" ? f.payload : f.payload.toString("latin1")));
  });
  return seen;
}

// The page as root, in cockpit-ws's local session (no login).
async function openAsRoot(browser, { width = 1200, height = 900 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const traffic = recordTraffic(page);
  await page.goto(URL + PAGE);
  return { context, page, traffic };
}

// A real login (Basic auth on /cockpit/login sets the session cookie), then
// the page, as that user.
// ADMIN: ask for administrative access at login, as the login page's
// "reuse my password for privileged tasks" does (X-Superuser: any).
async function openAs(browser, user, password, { width = 1200, height = 900, admin = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const traffic = recordTraffic(page);
  const headers = { Authorization: "Basic " + Buffer.from(user + ":" + password).toString("base64") };
  if (admin) headers["X-Superuser"] = "any";
  const r = await context.request.get(LOGIN_URL + "/cockpit/login", { headers });
  if (r.status() !== 200) throw new Error(`login of ${user}: HTTP ${r.status()} ${await r.text()}`);
  await page.goto(LOGIN_URL + PAGE);
  return { context, page, traffic };
}

async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + ".png"), fullPage: true });
}

// A command on the gateway side; its standard output.
function sh(argv, options = {}) {
  // Standard error goes into the exception's message, not the test's output.
  return execFileSync(argv[0], argv.slice(1), { encoding: "utf8", timeout: DEADLINE, stdio: ["ignore", "pipe", "pipe"], ...options });
}

async function until(predicate, what, deadline = DEADLINE) {
  const end = Date.now() + deadline;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

module.exports = { launch, openAsRoot, openAs, screenshot, sh, until, DEADLINE, WORK, URL, PAGE };

// The gateway side, as harness.py started it.
const BIN = JSON.parse(process.env.PAGE_BIN || "{}");
const gateway = {
  secret: process.env.PAGE_SECRET,
  settings: process.env.PAGE_SETTINGS,
  users: JSON.parse(process.env.PAGE_USERS || "{}"),
  // The level put on the input pin (the line is active-low: pin 1 is logical 0).
  setInputPin(level) { sh([BIN.gpiosim_ctl, "-s", process.env.PAGE_GPIO_STATE, "set", process.env.PAGE_INPUT_LINE, String(level)]); },
  // The output's logical value as the line has it.
  output() {
    const out = sh([BIN.gpiosim_ctl, "-s", process.env.PAGE_GPIO_STATE, "get", process.env.PAGE_OUTPUT_LINE]);
    return Number(/logical=(\d)/.exec(out)[1]);
  },
  ubus(...args) { return sh([BIN.ubus, ...args]); },
  info() { return JSON.parse(this.ubus("call", "gpio", "info")); },
  set(value, timeout) { return JSON.parse(this.ubus("call", "gpio", "set", JSON.stringify(timeout ? { value, timeout } : { value }))); },
  swanctl(...args) { return sh(["swanctl", ...args, "--uri", "unix://" + process.env.PAGE_LEFT_VICI]); },
  terminate(ike = "site") { this.swanctl("--terminate", "--ike", ike, "--timeout", "30"); },
  initiate(ike = "site") { this.swanctl("--initiate", "--ike", ike, "--child", "net", "--timeout", "30"); },
  pid(name) { return Number(fs.readFileSync(path.join(WORK, name + ".pid"), "utf8")); },
  busPid() { return this.pid("ubusd"); },
  // Ends a daemon harness.py started (ubusd, wrenlink, sablewatch, charon).
  async stop(name) {
    const pid = this.pid(name);
    process.kill(pid, "SIGTERM");
    await until(() => { try { return /^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8")); } catch { return true; } },
      name + " to end");
  },
  async stopBus() {
    const pid = this.busPid();
    process.kill(pid, "SIGTERM");
    // Ended, or a zombie its parent has not reaped yet.
    await until(() => { try { return /^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8")); } catch { return true; } },
      "ubusd to end");
  },
  async startBus() {
    const { spawn } = require("node:child_process");
    const log = fs.openSync(path.join(WORK, "ubusd.log"), "a");
    const p = spawn(BIN.ubusd, ["-A", process.env.PAGE_ACL], { stdio: ["ignore", log, log], detached: true });
    p.unref();
    fs.writeFileSync(path.join(WORK, "ubusd.pid"), p.pid + "\n");
    await until(() => { try { sh([BIN.ubus, "list"]); return true; } catch { return false; } }, "the bus daemon");
  },
};

module.exports.gateway = gateway;
