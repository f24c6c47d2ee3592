"use strict";
// page_shot.js URL FILE: the page in headless Chromium, once it shows the
// input's state, saved as a PNG.
const { chromium } = require("playwright-core");

(async () => {
  const [url, file] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
  try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    await page.goto(url);
    await page.getByRole("status", { name: "Input" }).filter({ hasText: /^(On|Off) / }).waitFor({ timeout: 30000 });
    await page.getByRole("row").nth(1).waitFor({ timeout: 30000 }).catch(() => {});
    await page.screenshot({ path: file, fullPage: true });
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error("page_shot.js: " + e.message); process.exit(1); });
