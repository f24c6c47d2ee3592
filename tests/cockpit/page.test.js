"use strict";
// The page as root (cockpit-ws's local session, an administrator): states
// as the gateway has them, live changes, the output's controls, tunnels,
// the settings form and the bus going away and coming back.
const { test, before, after, afterEach } = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const s = require("./support");
const gw = s.gateway;

let browser, page, traffic;
const T = { timeout: s.DEADLINE };

before(async () => {
  // Input 0 (its pin at 1: active-low), output 0, as the gateway started.
  gw.setInputPin(1);
  gw.set(0);
  browser = await s.launch();
  ({ page, traffic } = await s.openAsRoot(browser));
  await page.getByText("Live", { exact: true }).waitFor(T);
});

after(async () => {
  // Nothing the browser received held the settings password.
  const leaks = traffic.filter((t) => t.includes(gw.secret));
  await browser.close();
  assert.deepStrictEqual(leaks, [], "the settings password reached the browser");
});

// What the page showed at the end of each case, for the run's record.
let cases = 0;
afterEach(async () => { await s.screenshot(page, "root-" + String(++cases).padStart(2, "0")); });

const input = () => page.getByRole("status", { name: "Input" });
const output = () => page.getByRole("switch", { name: "Output" });
const row = (name) => page.getByRole("row").filter({ has: page.getByRole("rowheader", { name, exact: true }) });

test("the page loads with the gateway's states", async () => {
  await assert.doesNotReject(input().filter({ hasText: "Off (0)" }).waitFor(T));
  assert.strictEqual(await output().isChecked(), false);
  assert.strictEqual(await output().isEnabled(), true);
  // The tunnels: one row per connection, "site" up, "site1" never initiated.
  await row("site").getByText("Up", { exact: true }).waitFor(T);
  await row("site1").getByText("Down", { exact: true }).waitFor(T);
  assert.strictEqual(await page.getByRole("columnheader", { name: "Connection" }).count(), 1);
  await row("site").getByText("192.0.2.2").waitFor(T);
  // The settings as the file has them, the password only as "set".
  assert.strictEqual(await page.getByLabel("Alarm recipients (one number a line)").inputValue(), "+4917098765432");
  assert.strictEqual(await page.getByLabel("Debounce (milliseconds)").inputValue(), "50");
  assert.strictEqual(await page.getByLabel("New password").inputValue(), "");
  await page.getByText("A password is set.").waitFor(T);
  await s.screenshot(page, "page-loaded");
});

test("the simulated input changes and the page follows within 1 s", async () => {
  for (const [pin, shown] of [[0, "On (1)"], [1, "Off (0)"]]) {
    const started = Date.now();
    gw.setInputPin(pin);
    await input().filter({ hasText: shown }).waitFor(T);
    const took = Date.now() - started;
    assert.ok(took < 1000, `the page showed the input ${shown} after ${took} ms`);
  }
});

test("the switch changes the output line", async () => {
  await output().check();
  await s.until(() => gw.output() === 1, "the output line to be 1");
  await page.getByText("Last changed from the bus").waitFor(T);
  await output().uncheck();
  await s.until(() => gw.output() === 0, "the output line to be 0");
  assert.strictEqual(await output().isChecked(), false);
});

test("on for 3 seconds, with its countdown, then the revert", async () => {
  await page.getByLabel("Seconds", { exact: true }).fill("3");
  await page.getByRole("button", { name: "On for 3 seconds" }).click();
  await s.until(() => gw.output() === 1, "the output line to be 1");
  await page.getByRole("timer").filter({ hasText: /Turns off in [123] seconds?\./ }).waitFor(T);
  await s.screenshot(page, "page-countdown");
  assert.strictEqual(await output().isChecked(), true);
  // The timer turns it off again and the page follows.
  await s.until(() => gw.output() === 0, "the output to revert");
  await s.until(async () => !(await output().isChecked()), "the switch to show the revert");
  await page.getByText("Last changed by its timer").waitFor(T);
  await s.until(async () => (await page.locator("#output-countdown").textContent()) === "", "the countdown to go");
});

test("a tunnel terminated and initiated again", async () => {
  gw.terminate();
  await row("site").getByText("Down", { exact: true }).waitFor(T);
  gw.initiate();
  await row("site").getByText("Up", { exact: true }).waitFor(T);
  await row("site").getByText("192.0.2.1").waitFor(T);
});

test("the bus daemon stopped and started again: the page says so and recovers", async () => {
  await gw.stopBus();
  await page.getByText(/The message bus is not running/).first().waitFor(T);
  assert.strictEqual(await output().isEnabled(), false);
  await s.screenshot(page, "page-bus-down");
  await gw.startBus();
  await page.getByText("Live", { exact: true }).waitFor(T);
  await s.until(async () => (await page.getByText(/The message bus is not running/).count()) === 0, "the bus sentence to go");
  // Live again, without a reload of the page.
  await input().filter({ hasText: "Off (0)" }).waitFor(T);
  gw.setInputPin(0);
  await input().filter({ hasText: "On (1)" }).waitFor(T);
  gw.setInputPin(1);
  await input().filter({ hasText: "Off (0)" }).waitFor(T);
  await row("site").getByText("Up", { exact: true }).waitFor(T);
  assert.strictEqual(await output().isEnabled(), true);
});

test("a settings change is saved and in force after the reload, the output unchanged", async () => {
  gw.set(1);
  await s.until(async () => await output().isChecked(), "the switch to show the output on");
  const changes = gw.info().output.changes;
  await page.getByLabel("Debounce (milliseconds)").fill("80");
  await page.getByLabel("Text when the input becomes 1").fill("Door open at %t");
  await page.getByRole("button", { name: "Save and reload" }).click();
  await page.getByText(/^Saved\./).waitFor(T);
  const text = fs.readFileSync(gw.settings, "utf8");
  assert.match(text, /^debounce 80$/m);
  assert.match(text, /^alarm_text_1 Door open at %t$/m);
  assert.match(text, /^# settings of the page's browser tests$/m, "lines not changed are kept");
  const st = fs.statSync(gw.settings);
  assert.deepStrictEqual([st.uid, st.gid, st.mode & 0o7777], [0, 0, 0o600]);
  // In force: wrenlink reloaded it, and left the output alone.
  await s.until(() => gw.info().alarm.debounce === 80, "wrenlink to run with debounce 80");
  const info = gw.info();
  assert.strictEqual(info.output.value, 1);
  assert.strictEqual(info.output.changes, changes);
  assert.strictEqual(gw.output(), 1);
  gw.set(0);
});

test("a bad value is refused with the checker's message and the old file kept", async () => {
  const before = fs.readFileSync(gw.settings);
  await page.getByLabel("Debounce (milliseconds)").fill("99999");
  await page.getByRole("button", { name: "Save and reload" }).click();
  const message = page.locator('[data-field="debounce"] [role="alert"]');
  await message.waitFor(T);
  assert.match(await message.textContent(), /debounce.*0 to 10000/);
  assert.strictEqual(await page.getByLabel("Debounce (milliseconds)").getAttribute("aria-invalid"), "true");
  await s.screenshot(page, "page-refused");
  assert.ok(fs.readFileSync(gw.settings).equals(before), "the settings file is unchanged");
  await page.getByRole("button", { name: "Discard changes" }).click();
  await s.until(async () => (await page.getByLabel("Debounce (milliseconds)").inputValue()) === "80", "the form to show the file again");
});

test("events turned off in the settings: the page says it is not live, and is live again once they are on", async () => {
  const events = page.getByLabel(/^Bus events/);
  await events.uncheck();
  await page.getByRole("button", { name: "Save and reload" }).click();
  await page.getByText(/wrenlink's bus events are off/).waitFor(T);
  await page.getByText("Not live", { exact: true }).waitFor(T);
  await s.screenshot(page, "page-events-off");
  await events.check();
  await page.getByRole("button", { name: "Save and reload" }).click();
  await page.getByText("Live", { exact: true }).waitFor(T);
  assert.strictEqual(await page.getByText(/wrenlink's bus events are off/).count(), 0);
});

test("a narrow window shows every part in one column", async () => {
  await page.setViewportSize({ width: 380, height: 900 });
  const box = await page.getByRole("heading", { name: "Tunnels" }).boundingBox();
  assert.ok(box && box.x + box.width <= 380);
  const scroll = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(scroll <= 380, `the page is ${scroll} px wide in a 380 px window`);
  await s.screenshot(page, "page-narrow");
  await page.setViewportSize({ width: 1200, height: 900 });
});

// Last: the gateway is not whole afterwards.
test("charon, sablewatch and wrenlink going away: each told in a sentence", async () => {
  await gw.stop("charon");
  await row("site").getByText("Down", { exact: true }).waitFor(T);
  await s.until(() => { try { gw.swanctl("--stats"); return false; } catch { return true; } }, "charon's socket to go");
  // Its own down events may come while it can still answer: the page tells
  // at its next reading that it is away.
  await page.reload();
  await page.getByText("strongSwan's charon is not running: sablewatch cannot reach its control socket.").waitFor(T);
  await gw.stop("sablewatch");
  await page.getByText("sablewatch is not running: the ipsec-status object is not on the bus.").waitFor(T);
  await gw.stop("wrenlink");
  await page.getByText("wrenlink is not running: the gpio object is not on the bus.").waitFor(T);
  assert.strictEqual(await page.getByRole("switch", { name: "Output" }).isDisabled(), true);
  await s.screenshot(page, "page-daemons-away");
});
