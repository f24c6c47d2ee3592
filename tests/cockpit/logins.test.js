"use strict";
// Real logins (PAM, cockpit-session, a bridge of the user's own) as users
// who are not root: one in the read group, one in the control group, one in
// neither. Each sees what its group allows, and a call the page does not
// offer is refused by the bus all the same.
const { test, before, after } = require("node:test");
const assert = require("node:assert");
const s = require("./support");
const gw = s.gateway;

let browser;
const traffic = [];
const T = { timeout: s.DEADLINE };

before(async () => { browser = await s.launch(); });
after(async () => {
  await browser.close();
  const leaks = traffic.flat().filter((t) => t.includes(gw.secret));
  assert.deepStrictEqual(leaks, [], "the settings password reached a browser");
});

async function login(user, options) {
  const opened = await s.openAs(browser, user, user.split("").reverse().join(""), options);
  // Kept as it grows, checked once every page has gone.
  traffic.push(opened.traffic);
  return opened;
}

// What the page's own script could do if the user tried from the browser's
// console: the bus decides.
async function trySet(page, value) {
  return page.evaluate((v) => new Promise((resolve) => {
    cockpit.spawn(["ubus", "call", "gpio", "set", JSON.stringify({ value: v })], { superuser: "try", err: "message" })
      .then(() => resolve("done"), (ex) => resolve(String(ex.message || ex.problem)));
  }), value);
}

async function trySettings(page) {
  return page.evaluate((file) => new Promise((resolve) => {
    const p = cockpit.spawn(["wrenlink-config", "apply", "-f", file], { superuser: "try", err: "message" });
    p.input(JSON.stringify({ debounce: 7 }));
    p.then(() => resolve("done"), (ex) => resolve(String(ex.message || ex.problem)));
  }), gw.settings);
}

test("a user in the read group sees the states live, and cannot change anything", async () => {
  const { context, page } = await login("wl-reader");
  const input = page.getByRole("status", { name: "Input" });
  await input.filter({ hasText: /^(On|Off) / }).waitFor(T);
  const shown = (await input.textContent()).startsWith("On") ? 1 : 0;
  gw.setInputPin(shown);   // pin = !logical: the other value
  await input.filter({ hasText: shown ? "Off (0)" : "On (1)" }).waitFor(T);
  await page.getByRole("row").filter({ hasText: "site" }).first().waitFor(T);

  const output = page.getByRole("switch", { name: "Output" });
  assert.strictEqual(await output.isDisabled(), true);
  await page.getByText(/You may watch the output but not switch it/).waitFor(T);
  assert.strictEqual(await page.getByRole("button", { name: /^On for / }).isDisabled(), true);
  await page.getByText(/Changing the settings needs administrative access/).waitFor(T);
  assert.strictEqual(await page.getByRole("button", { name: "Save and reload" }).count(), 0);
  await s.screenshot(page, "login-reader");

  const before = gw.output();
  assert.match(await trySet(page, before ? 0 : 1), /Permission denied/);
  assert.notStrictEqual(await trySettings(page), "done");
  assert.strictEqual(gw.output(), before);
  assert.strictEqual(gw.info().alarm.debounce !== 7, true);
  await context.close();
});

test("a user in the control group also switches the output, but not the settings", async () => {
  const { context, page } = await login("wl-operator");
  const output = page.getByRole("switch", { name: "Output" });
  await page.getByText("Live", { exact: true }).waitFor(T);
  await s.until(() => output.isEnabled(), "the switch to be enabled");
  const was = gw.output();
  await (was ? output.uncheck() : output.check());
  await s.until(() => gw.output() === (was ? 0 : 1), "the output line to change");
  await (was ? output.check() : output.uncheck());
  await s.until(() => gw.output() === was, "the output line to change back");
  await page.getByText(/Changing the settings needs administrative access/).waitFor(T);
  assert.notStrictEqual(await trySettings(page), "done");
  await s.screenshot(page, "login-operator");
  await context.close();
});

test("a user in neither group is told which group to join", async () => {
  const { context, page } = await login("wl-stranger");
  await page.getByText(/ask an administrator to add it to the group wrenlink-read/).waitFor(T);
  await page.getByText("No access", { exact: true }).waitFor(T);
  assert.strictEqual(await page.getByRole("status", { name: "Input" }).textContent(), "Unknown");
  assert.strictEqual(await page.getByRole("switch", { name: "Output" }).isDisabled(), true);
  const before = gw.output();
  // The bus hides from them an object they may not call.
  assert.match(await trySet(page, before ? 0 : 1), /Permission denied|Not found/);
  assert.strictEqual(gw.output(), before);
  await s.screenshot(page, "login-stranger");
  await context.close();
});

test("an administrator (sudo, administrative access asked for at login) edits the settings", async () => {
  const { context, page } = await login("wl-admin", { admin: true });
  await page.getByText("Live", { exact: true }).waitFor(T);
  await page.getByText("A password is set.").waitFor(T);
  assert.strictEqual(await page.getByLabel("New password").inputValue(), "");
  assert.strictEqual(await page.getByRole("switch", { name: "Output" }).isEnabled(), true);
  await page.getByLabel("Least interval between alarms (seconds)").fill("90");
  await page.getByRole("button", { name: "Save and reload" }).click();
  await page.getByText(/^Saved\./).waitFor(T);
  await s.until(() => gw.info().alarm.interval === 90, "wrenlink to run with an interval of 90 s");
  await s.screenshot(page, "login-admin");
  await context.close();
});
