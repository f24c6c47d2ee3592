"use strict";
// The page inside Cockpit's shell: its menu entry, the page in the shell's
// frame, and the shell's dark style followed.
const { test } = require("node:test");
const assert = require("node:assert");
const s = require("./support");

test("the shell lists the page and shows it in its frame, in the dark style too", async () => {
  const browser = await s.launch();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    await page.goto(s.URL + "/wrenlink");
    await page.getByRole("link", { name: "Gateway I/O" }).first().waitFor({ timeout: s.DEADLINE });
    const frame = page.frameLocator('iframe[name="cockpit1:localhost/wrenlink"]');
    await frame.getByRole("status", { name: "Input" }).filter({ hasText: /^(On|Off) / }).waitFor({ timeout: s.DEADLINE });
    await s.screenshot(page, "shell-light");
    // The shell's style choice, as its switcher stores it.
    await page.evaluate(() => localStorage.setItem("shell:style", "dark"));
    await page.reload();
    const dark = page.frameLocator('iframe[name="cockpit1:localhost/wrenlink"]');
    await dark.getByRole("status", { name: "Input" }).filter({ hasText: /^(On|Off) / }).waitFor({ timeout: s.DEADLINE });
    assert.strictEqual(await dark.locator("html").getAttribute("class"), "pf-theme-dark");
    await s.screenshot(page, "shell-dark");
  } finally {
    await browser.close();
  }
});
