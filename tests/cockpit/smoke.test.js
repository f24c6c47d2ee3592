"use strict";
// Cockpit serves our package and its bridge runs commands for it.
const { test } = require("node:test");
const assert = require("node:assert");
const s = require("./support");

test("cockpit-ws serves the page and its bridge runs a command", async () => {
  const browser = await s.launch();
  try {
    const { page } = await s.openAsRoot(browser);
    await page.getByText(/^Host /).waitFor({ timeout: s.DEADLINE });
    assert.match(await page.textContent("#hello"), /^Host \S+/);
    await s.screenshot(page, "smoke");
  } finally {
    await browser.close();
  }
});

test("a real login runs the page as that user", async () => {
  const browser = await s.launch();
  try {
    const { page } = await s.openAs(browser, "wl-reader", "redaer-lw");
    await page.getByText(/^Host /).waitFor({ timeout: s.DEADLINE });
  } finally {
    await browser.close();
  }
});
