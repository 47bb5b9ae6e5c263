// Drives Debian's chromium through the agent's home screen; called by test_web_ui.py.
// Usage: node web_browser.mjs <json options>; exits non-zero naming the step that failed.
// A line "need: <change>" on stdout asks the test for a change to the engine's containers;
// the test answers "done" on stdin once it is made.
import { createRequire } from "node:module";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";
import assert from "node:assert/strict";

const opts = JSON.parse(process.argv[2]);
const require = createRequire(path.join(opts.modules, "noop.js"));
const { chromium } = require("playwright-core");

let step = "launch";
const log = (s) => {
  step = s;
  console.log(`step: ${s}`);
};

const input = readline.createInterface({ input: process.stdin });
const replies = input[Symbol.asyncIterator]();
async function ask(change) {
  console.log(`need: ${change}`);
  let timer;
  const late = new Promise((_, fail) => (timer = setTimeout(() => fail(new Error(`no answer to ${change}`)), 120000)));
  try {
    const reply = await Promise.race([replies.next(), late]);
    assert.equal(reply.value, "done", `answer to ${change}`);
  } finally {
    clearTimeout(timer);
  }
}

async function until(test, what, ms = 20000) {
  const end = Date.now() + ms;
  while (!test()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

// Whether any move button of a tile reaches into the rows of its address line.
const moveButtonsOverAddress = () =>
  [...document.querySelectorAll(".tile")].flatMap((li) => {
    const sub = li.querySelector(".tile-sub").getBoundingClientRect();
    const buttons = [...li.querySelectorAll(".tile-move button")].map((b) => b.getBoundingClientRect());
    if (buttons.length !== 2) return [`${li.textContent}: ${buttons.length} move buttons`];
    return buttons.filter((b) => b.top < sub.bottom && sub.top < b.bottom)
      .map((b) => `${li.querySelector(".tile-title").textContent}: button ${b.top}-${b.bottom}, address ${sub.top}-${sub.bottom}`);
  });

const browser = await chromium.launch({ executablePath: opts.chromium, args: ["--disable-dev-shm-usage"] });
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.on("weberror", (e) => console.log(`page error: ${e.error()}`));
  const page = await context.newPage();
  const outside = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (!["127.0.0.1", "localhost"].includes(u.hostname) && u.protocol !== "data:" && u.protocol !== "blob:")
      outside.push(r.url());
  });

  log("load the page");
  await page.goto(opts.base, { waitUntil: "load" });

  log("tiles of the visible apps");
  for (const title of opts.visible) await page.locator(".tile-title", { hasText: title }).first().waitFor({ timeout: 20000 });
  const titles = await page.locator(".tile-title").allTextContents();
  for (const hidden of opts.hidden) assert.ok(!titles.includes(hidden), `hidden app shown: ${titles}`);
  assert.ok(titles.some((t) => /^App #\d+$/.test(t)), `no "App #" tile for the unnamed app: ${titles}`);
  assert.equal(titles.length, opts.visible.length + 1, `tiles: ${titles}`);

  log("banner title and cloud indicator");
  await page.locator("#device-name", { hasText: opts.deviceName }).waitFor({ timeout: 20000 });
  assert.equal(await page.locator("#cloud-text").textContent(), "Cloud Offline");

  log("the tile list is kept in browser storage");
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("vornalt_apps")));
  assert.deepEqual(stored.map((t) => t.title).sort(), [...titles].sort());

  log("open a tile in the frame");
  const cam = stored.find((t) => t.title === opts.frameTile);
  await page.locator(".tile-open", { hasText: opts.frameTile }).click();
  await page.locator("#viewer").waitFor({ state: "visible" });
  assert.equal(await page.locator("#viewer-address").textContent(), cam.link);
  await page.frameLocator("#viewer-frame").locator("text=" + opts.frameText).waitFor({ timeout: 20000 });
  const opened = JSON.parse(await page.evaluate(() => localStorage.getItem("vornalt_opened_ids")));
  assert.deepEqual(opened, [cam.id]);
  await page.locator("#viewer-close").click();
  await page.locator("#viewer").waitFor({ state: "hidden" });

  log("without an image the editor offers no removal, and with tiles it says they can be dragged");
  await page.waitForFunction(() => document.getElementById("banner-image").hidden, null, { timeout: 20000 });
  await page.locator("#edit-toggle").click();
  await page.locator("#banner-editor").waitFor({ state: "visible" });
  assert.ok(await page.locator("#logo-remove").isHidden(), "removal offered without an image");
  assert.ok(await page.locator("#reorder-hint").isVisible(), "no reorder hint beside the tiles");

  log("reordering tiles is kept across polls and reloads");
  const before = await page.locator(".tile-title").allTextContents();
  await page.locator(".tile").first().locator("button[aria-label='Move later']").click();
  const moved = [before[1], before[0], ...before.slice(2)];
  assert.deepEqual(await page.locator(".tile-title").allTextContents(), moved);
  const order = JSON.parse(await page.evaluate(() => localStorage.getItem("vornalt_app_order")));
  assert.deepEqual(order.map((k) => k.split("::")[0]), moved);
  await page.waitForResponse((r) => r.url().endsWith("/apps"), { timeout: 20000 });
  await page.waitForTimeout(100);  // let the poll's answer be rendered
  assert.deepEqual(await page.locator(".tile-title").allTextContents(), moved);

  log("an unreadable file is refused in the browser");
  let chooser = page.waitForEvent("filechooser");
  await page.locator("label[for=logo-file]").click();
  await (await chooser).setFiles({ name: "notes.png", mimeType: "image/png", buffer: Buffer.from("not an image") });
  await page.locator("#toast", { hasText: "That file could not be read as an image." }).waitFor({ timeout: 20000 });

  log("upload a logo through the file chooser");
  assert.equal(await page.locator("#logo-file").getAttribute("accept"), "image/png,image/jpeg,image/webp");
  chooser = page.waitForEvent("filechooser");
  await page.locator("label[for=logo-file]").click();
  await (await chooser).setFiles(opts.logo);
  await page.locator("#toast", { hasText: "Banner image updated" }).waitFor({ timeout: 30000 });
  await page.waitForFunction(() => {
    const img = document.getElementById("banner-image");
    return !img.hidden && img.complete && img.naturalWidth > 0 && img.src.includes("?v=");
  }, null, { timeout: 20000 });
  const logo = await page.evaluate(() => {
    const img = document.getElementById("banner-image");
    return { src: img.src, width: img.naturalWidth, height: img.naturalHeight };
  });
  assert.ok(logo.width <= 2048 && logo.height <= 2048, `logo not scaled down: ${JSON.stringify(logo)}`);
  console.log(`logo: ${JSON.stringify(logo)}`);
  await page.locator("#logo-remove").waitFor({ state: "visible", timeout: 20000 });

  log("in edit mode the move buttons leave the address line clear");
  await page.locator("#toast").waitFor({ state: "hidden", timeout: 20000 });
  assert.deepEqual(await page.evaluate(moveButtonsOverAddress), []);
  await page.screenshot({ path: opts.editScreenshot, fullPage: true });
  console.log(`screenshot: ${opts.editScreenshot}`);

  log("screenshot of the home screen");
  await page.locator("#edit-toggle").click();
  await page.locator("#toast").waitFor({ state: "hidden", timeout: 20000 });
  await page.screenshot({ path: opts.screenshot, fullPage: true });
  console.log(`screenshot: ${opts.screenshot}`);

  log("remove the logo after the confirmation");
  // A second page that shows the image too, and so still offers its removal afterwards.
  const stale = await context.newPage();
  await stale.goto(opts.base, { waitUntil: "load" });
  await stale.waitForFunction(() => {
    const img = document.getElementById("banner-image");
    return !img.hidden && img.complete && img.naturalWidth > 0;
  }, null, { timeout: 20000 });
  await page.locator("#edit-toggle").click();
  const dialogs = [];
  page.once("dialog", (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.locator("#logo-remove").click();
  await page.locator("#toast", { hasText: "Banner image removed" }).waitFor({ timeout: 20000 });
  assert.deepEqual(dialogs, ["Remove the banner image?"]);
  assert.ok(await page.locator("#banner-image").isHidden());
  assert.ok(await page.locator("#logo-remove").isHidden(), "removal still offered after the image went");

  log("removing from a page that still shows the image says that there was none");
  await stale.locator("#edit-toggle").click();
  stale.once("dialog", (d) => d.accept());
  const deleted = stale.waitForResponse((r) => r.url().endsWith("/device-assets/header-logo") &&
    r.request().method() === "DELETE", { timeout: 20000 });
  await stale.locator("#logo-remove").click();
  assert.deepEqual(await (await deleted).json(), { ok: true, removed: false });
  await stale.locator("#toast", { hasText: "There was no banner image to remove" }).waitFor({ timeout: 20000 });
  assert.ok(await stale.locator("#banner-image").isHidden());
  assert.ok(await stale.locator("#logo-remove").isHidden());
  await stale.close();

  log("after a reload the banner shows no picture and the tiles return");
  await page.reload({ waitUntil: "load" });
  await page.locator(".tile-title", { hasText: opts.visible[0] }).first().waitFor({ timeout: 20000 });
  await page.waitForFunction(() => document.getElementById("banner-image").hidden, null, { timeout: 20000 });
  assert.equal(await page.locator("#cloud-text").textContent(), "Cloud Offline");
  await page.locator("#edit-toggle").click();
  assert.ok(await page.locator("#logo-remove").isHidden(), "removal offered after a reload without an image");
  await page.locator("#edit-toggle").click();

  assert.deepEqual(await page.locator(".tile-title").allTextContents(), moved);

  log("a tile reached by the keyboard keeps the focus across polls, changed list or not");
  const polled = async () => {
    await page.waitForResponse((r) => r.url().endsWith("/apps"), { timeout: 20000 });
    await page.waitForTimeout(300);  // let the answer be rendered
  };
  const target = page.locator(".tile-open", { hasText: opts.frameTile });
  await page.locator("#edit-toggle").focus();
  for (let i = 0; i < 10 && !(await target.evaluate((el) => el === document.activeElement)); i++)
    await page.keyboard.press("Tab");
  const focused = await page.evaluateHandle(() => document.activeElement);
  const keeps = async (when) => {
    const now = await page.evaluate((el) => ({ same: el === document.activeElement, what: document.activeElement.outerHTML.slice(0, 80) }), focused);
    assert.ok(now.same, `focus not on the ${opts.frameTile} tile ${when}: ${now.what}`);
  };
  await keeps("after tabbing to it");
  await polled();
  await polled();
  await keeps("after unchanged polls");
  await ask("add-app");
  await page.locator(".tile-title", { hasText: opts.addedTile }).waitFor({ timeout: 20000 });
  await keeps("after another app came");
  await polled();
  await keeps("after the next unchanged poll");
  await page.keyboard.press("Enter");
  await page.locator("#viewer").waitFor({ state: "visible" });
  assert.equal(await page.locator("#viewer-address").textContent(), cam.link);
  await page.frameLocator("#viewer-frame").locator("text=" + opts.frameText).waitFor({ timeout: 20000 });
  await page.keyboard.press("Escape");
  await page.locator("#viewer").waitFor({ state: "hidden" });

  log("icon names of the object prototype draw the letter");
  const names = await browser.newContext();
  names.on("weberror", (e) => console.log(`page error: ${e.error()}`));
  const icons = await names.newPage();
  const iconApps = [["Alpha", "constructor"], ["Bravo", "toString"], ["Charlie", "__proto__"], ["Delta", "camera"]];
  const iconList = iconApps.map(([name, appIcon], i) => ({ appIcon, appUrl: `http://127.0.0.1:${18620 + i}/`, isVisible: true, name }));
  await icons.route("**/apps", (route) => route.fulfill({ status: 200, contentType: "application/json",
    body: JSON.stringify({ apps: { deviceName: "Icons", list: iconList } }) }));
  await icons.goto(opts.base, { waitUntil: "load" });
  await icons.locator(".tile-title", { hasText: "Delta" }).waitFor({ timeout: 20000 });
  const drawn = await icons.$$eval(".tile", (lis) => lis.map((li) => {
    const icon = li.querySelector(".tile-icon");
    return [li.querySelector(".tile-title").textContent, icon.querySelector("svg") ? "svg" : icon.textContent];
  }));
  assert.deepEqual(drawn, [["Alpha", "A"], ["Bravo", "B"], ["Charlie", "C"], ["Delta", "svg"]]);
  await names.close();

  log("the reorder hint only where there are tiles to reorder");
  for (const [count, shown] of [[0, false], [1, false], [2, true]]) {
    const few = await context.newPage();
    const list = Array.from({ length: count }, (_, i) => ({ appIcon: "none", appUrl: `http://127.0.0.1:${18640 + i}/`,
      isVisible: true, name: `Few ${i}` }));
    await few.route("**/apps", (route) => route.fulfill({ status: 200, contentType: "application/json",
      body: JSON.stringify({ apps: { deviceName: "Few", list } }) }));
    await few.goto(opts.base, { waitUntil: "load" });
    await few.locator("#device-name", { hasText: "Few" }).waitFor({ timeout: 20000 });
    await few.locator("#edit-toggle").click();
    assert.equal(await few.locator(".tile").count(), count);
    assert.equal(await few.locator("#reorder-hint").isVisible(), shown, `reorder hint with ${count} tiles`);
    assert.equal(await few.locator(".editor-hint").innerText(), shown ? "PNG, JPEG or WebP. Drag tiles to reorder them." : "PNG, JPEG or WebP.");
    await few.close();
  }

  log("one poll at a time against a slow server, and the time limit covers the answer's body");
  const appsGets = [];
  const standIn = http.createServer((req, res) => {
    const cors = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "accept, authorization, content-type",
      "Access-Control-Max-Age": "600" };
    if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
    if (req.url === "/apps") {
      appsGets.push(res);
      res.writeHead(200, { ...cors, "Content-Type": "application/json" });
      // The first answer sends its head and part of its body, then stalls.
      if (appsGets.length === 1) return res.write('{"apps":{"deviceName":"Sl');
      const list = [{ appIcon: "none", appUrl: "http://127.0.0.1:18630/", isVisible: true, name: "After the stall" }];
      return res.end(JSON.stringify({ apps: { deviceName: "Slow", list } }));
    }
    if (req.url === "/state") return res.writeHead(200, { ...cors, "Content-Type": "application/json" }).end('{"state":"offline"}');
    res.writeHead(404, cors).end("Not found");
  });
  await new Promise((ok) => standIn.listen(0, "127.0.0.1", ok));
  try {
    const slowContext = await browser.newContext();
    slowContext.on("weberror", (e) => console.log(`page error: ${e.error()}`));
    const slow = await slowContext.newPage();
    const start = new Date("2026-01-01T00:00:00Z").getTime();
    await slow.clock.install({ time: start });
    await slow.clock.pauseAt(start + 1000);
    await slow.addInitScript((base) => localStorage.setItem("core_api_url", base), `http://127.0.0.1:${standIn.address().port}`);
    await slow.goto(opts.base, { waitUntil: "load" });
    await until(() => appsGets.length === 1, "the first /apps request");
    await slow.clock.runFor(10000);  // three ticks of the poll
    await slow.waitForTimeout(500);
    assert.equal(appsGets.length, 1, "a poll went out while the last answer was still arriving");
    await slow.clock.runFor(51000);  // past the time limit of the stalled answer
    await slow.waitForTimeout(500);
    await slow.clock.runFor(3000);  // the next tick
    await until(() => appsGets.length >= 2, "a poll after the stalled answer's time limit");
    await slow.locator(".tile-title", { hasText: "After the stall" }).waitFor({ timeout: 20000 });
    await slowContext.close();
  } finally {
    for (const res of appsGets) res.destroy();
    standIn.close();
  }

  log("the indicator follows the state answer and the browser's own connectivity");
  // A page of its own whose connectivity the test sets (this machine's may be off).
  const probe = await context.newPage();
  await probe.addInitScript(() => {
    window.__online = true;
    Object.defineProperty(Navigator.prototype, "onLine", { get: () => window.__online });
  });
  await probe.route("**/state", (route) => route.fulfill({ status: 200, body: '{"state":"online"}' }));
  await probe.goto(opts.base, { waitUntil: "load" });
  await probe.locator("#cloud-text", { hasText: "Cloud Online" }).waitFor({ timeout: 20000 });
  assert.equal(await probe.locator("#cloud").getAttribute("data-state"), "online");
  await probe.evaluate(() => {
    window.__online = false;
    window.dispatchEvent(new Event("offline"));
  });
  await probe.locator("#cloud-text", { hasText: "Cloud Offline" }).waitFor({ timeout: 20000 });
  await probe.evaluate(() => {
    window.__online = true;
    window.dispatchEvent(new Event("online"));
  });
  await probe.locator("#cloud-text", { hasText: "Cloud Online" }).waitFor({ timeout: 20000 });
  await probe.close();

  log("a stored base URL sends every call and the banner image to that device");
  const remote = await context.newPage();
  await remote.addInitScript((other) => localStorage.setItem("core_api_url", other), opts.otherBase);
  const wanted = ["/apps", "/state", "/device-assets/header-logo"].map((p) => opts.otherBase + p);
  const seen = wanted.map((u) => remote.waitForRequest((r) => r.url() === u, { timeout: 20000 }));
  await remote.goto(opts.base, { waitUntil: "load" });
  await Promise.all(seen);
  await remote.close();

  log("no request left the device");
  assert.deepEqual(outside, []);
  console.log("ok");
} catch (e) {
  console.error(`failed at step "${step}": ${e && e.stack ? e.stack : e}`);
  process.exitCode = 1;
} finally {
  input.close();
  await browser.close();
}
