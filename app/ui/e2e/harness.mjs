// Shared set-up of the browser tests: the built page, the mock bridge and Debian's chromium.
import { mkdir } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, beforeEach } from "node:test";
import { chromium } from "playwright-core";
import { defaultState, startServer } from "./mock-server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = join(here, "..", "dist");
export const SHOTS = join(here, "..", "test-results");

export async function launch() {
  await mkdir(SHOTS, { recursive: true });
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    // Root cannot use chromium's sandbox.
    args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
  });
  const server = await startServer({ dist: DIST });
  return { browser, server };
}

/** A fresh table of command answers, kept in the object the server reads. */
export function resetState(server) {
  const fresh = defaultState();
  for (const key of Object.keys(server.state)) delete server.state[key];
  Object.assign(server.state, fresh);
  return server.state;
}

/** One browser and one server per test file; a fresh command table before each test. */
export function useBrowser() {
  const env = { browser: null, server: null, state: null };
  before(async () => Object.assign(env, await launch()));
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  beforeEach(() => (env.state = resetState(env.server)));
  return env;
}

/**
 * A new page in its own context (own local storage). `storage` is written before the page's
 * script runs, as a returning user's storage would be.
 */
export async function openPage({ browser, server }, { width = 1200, height = 800, colorScheme = "light", locale = "en-US", storage = {}, path = "/" } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme, locale });
  if (Object.keys(storage).length > 0) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem("seeded")) return;
      sessionStorage.setItem("seeded", "1");
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  await page.goto(server.url + path);
  return { page, context, errors };
}

/**
 * Stops the page's time but for what the test then runs with `page.clock.runFor`, so a slow
 * machine cannot let a toast close before the test has seen it. Installed after load, the
 * clock fakes the timers set from here on, and the animations move only as this time does.
 */
export async function stopTime(page) {
  await page.clock.install();
  // The fake clock started at this process's time and runs no faster, so a time a second
  // ahead is still ahead when the page gets the request, unless a busy machine delays the
  // request longer than that: then a time further ahead.
  for (let ahead = 1000; ; ahead *= 2) {
    try {
      await page.clock.pauseAt(Date.now() + ahead);
      return;
    } catch (error) {
      if (ahead >= 64000 || !String(error).includes("Cannot fast-forward to the past")) throw error;
    }
  }
}

/**
 * Waits until every animation under `root` has come to rest, however long a busy machine takes:
 * the animated elements' inline styles at their resting values and no finite animation running.
 */
export async function settled(page, root = "body") {
  await page.waitForFunction((r) => {
    const scope = document.querySelector(r);
    if (!scope) return false;
    const resting = [...scope.querySelectorAll("[style]")].every((el) =>
      ["", "none"].includes(el.style.transform) && ["", "1"].includes(el.style.opacity));
    const running = scope.getAnimations({ subtree: true }).some((a) =>
      a.playState === "running" && a.effect?.getComputedTiming().endTime !== Infinity);
    return resting && !running;
  }, root);
}

export async function shot(page, name) {
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

/** Waits until the layout has loaded the device and the first poll has landed. */
export async function ready(page) {
  await page.locator(".sidebar-device-id").waitFor();
  await page.locator(".sidebar-signaling").waitFor();
}

// The password and code fields the page shows, each as "id autocomplete": the browser must
// never offer to fill one in or keep what was typed.
export async function secretFields(page) {
  return page
    .locator('input[type="password"], input[id$="-otp"]')
    .evaluateAll((inputs) => inputs.map((input) => `${input.id} ${input.getAttribute("autocomplete")}`));
}

/** Walks the setup wizard from its first step to the saved configuration, as a user would. */
export async function finishWizard(page, { name = "Studio PC", password = "secret1" } = {}) {
  const next = page.locator(".wizard-footer-actions button");
  await page.locator(".wizard-overlay").waitFor();
  for (let step = 0; step < 3; step++) await next.click();
  await page.locator("#wizard-device-name").fill(name);
  await next.click();
  await page.locator("#wizard-password").fill(password);
  await page.locator("#wizard-password-confirm").fill(password);
  await next.click();
  await next.click();
}

/**
 * How many pixels of what `locator` shows, within the part of its box from `fromX` (a
 * fraction of its width) to its right edge less its border, are light: every channel 200 or
 * more. What the page cannot read from a style, the browser's own parts of a control, is
 * seen here.
 */
export async function lightPixels(page, locator, { fromX = 0, border = 2 } = {}) {
  const png = (await locator.screenshot()).toString("base64");
  return page.evaluate(async ({ png, fromX, border }) => {
    const image = await createImageBitmap(await (await fetch(`data:image/png;base64,${png}`)).blob());
    const canvas = new OffscreenCanvas(image.width, image.height);
    const g = canvas.getContext("2d");
    g.drawImage(image, 0, 0);
    const left = Math.max(border, Math.floor(image.width * fromX));
    const { data } = g.getImageData(left, border, image.width - border - left, image.height - 2 * border);
    let light = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] >= 200 && data[i + 1] >= 200 && data[i + 2] >= 200) light++;
    return light;
  }, { png, fromX, border });
}
