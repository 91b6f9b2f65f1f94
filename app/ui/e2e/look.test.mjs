import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage, ready, settled, shot, stopTime, useBrowser } from "./harness.mjs";

const env = useBrowser();

const backgroundOf = (page, selector) =>
  page.evaluate((s) => getComputedStyle(document.querySelector(s)).backgroundColor, selector);
const theme = (page) => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

describe("languages", () => {
  it("switches to Albanian and back from the header, and a reload keeps the choice", async () => {
    const { page, context } = await openPage(env);
    await ready(page);
    assert.equal(await stored(page, "corvane-language"), "en");
    await page.getByRole("button", { name: "Switch to Albanian" }).click();
    await page.locator(".sidebar-link", { hasText: "Kreu" }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), "sq");
    assert.equal(await stored(page, "corvane-language"), "sq");
    assert.equal(await page.locator(".sidebar-signaling-meta").innerText(), "I regjistruar");
    const pressed = await page.locator(".lang-switcher-btn").evaluateAll((b) => b.map((x) => x.getAttribute("aria-pressed")));
    assert.deepEqual(pressed, ["false", "true"]);
    await shot(page, "layout-1200-light-sq");

    await page.reload();
    await ready(page);
    assert.equal(await page.locator(".sidebar-section-label").first().innerText(), "HAPËSIRA E PUNËS");
    await page.getByRole("button", { name: "Kalo në anglisht" }).click();
    await page.locator(".sidebar-link", { hasText: "Home" }).waitFor();
    assert.equal(await stored(page, "corvane-language"), "en");
    await context.close();
  });

  it("an Albanian browser with nothing stored starts in Albanian", async () => {
    const { page, context } = await openPage(env, { locale: "sq-AL" });
    await ready(page);
    assert.equal(await page.locator(".sidebar-link").first().innerText(), "Kreu");
    assert.equal(await stored(page, "corvane-language"), "sq");
    await context.close();
  });

  it("the profile menu switches language and theme and stays open", async () => {
    const { page, context } = await openPage(env);
    await ready(page);
    await page.getByRole("button", { name: "Open profile menu" }).click();
    const menu = page.locator(".profile-menu-dropdown");
    assert.equal(await page.getByRole("menu", { name: "User profile" }).count(), 1);
    await menu.waitFor();
    assert.match(await menu.innerText(), /Remote ID\s+123456789/);
    assert.match(await menu.innerText(), /Computer\s+workstation/);
    await menu.getByRole("menuitemradio", { name: /Shqip/ }).click();
    await page.locator(".sidebar-link", { hasText: "Kreu" }).waitFor();
    await menu.getByRole("menuitemradio", { name: /E errët/ }).click();
    assert.equal(await theme(page), "dark");
    assert.equal(await menu.isVisible(), true);
    await shot(page, "profile-menu-dark-sq");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await context.close();
  });
});

describe("themes", () => {
  it("follows a dark system on first start and stores system", async () => {
    const { page, context } = await openPage(env, { colorScheme: "dark" });
    await ready(page);
    assert.equal(await theme(page), "dark");
    assert.equal(await stored(page, "corvane-theme"), "system");
    assert.equal(await backgroundOf(page, "body"), "rgb(15, 17, 23)");
    assert.equal(await backgroundOf(page, ".sidebar"), "rgb(26, 29, 46)");
    await shot(page, "layout-1200-dark-en");
    // The sidebar button with a dark system turns the theme light, then dark again.
    await page.getByRole("button", { name: "Light Mode" }).click();
    assert.equal(await stored(page, "corvane-theme"), "light");
    assert.equal(await theme(page), "light");
    await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === "rgb(245, 247, 251)");
    await page.getByRole("button", { name: "Dark Mode" }).click();
    assert.equal(await stored(page, "corvane-theme"), "dark");
    await context.close();
  });

  // The page's script never runs here: what shows is what the page had before it.
  for (const [stored, system, expected] of [["dark", "light", "dark"], ["system", "dark", "dark"], ["light", "dark", "light"], [null, "dark", "dark"]]) {
    it(`stored ${stored} with a ${system} system shows ${expected} before the page's script runs`, async () => {
      const context = await env.browser.newContext({ viewport: { width: 1200, height: 800 }, colorScheme: system });
      if (stored) await context.addInitScript((value) => localStorage.setItem("corvane-theme", value), stored);
      await context.route(/\/assets\/.*\.js$/, (route) => route.abort());
      const page = await context.newPage();
      await page.goto(env.server.url + "/settings", { waitUntil: "load" });
      assert.equal(await theme(page), expected);
      assert.equal(await backgroundOf(page, "body"), expected === "dark" ? "rgb(15, 17, 23)" : "rgb(245, 247, 251)");
      await shot(page, `first-paint-${stored}-${system}`);
      await context.close();
    });
  }

  it("treats a stored unknown theme as system and overwrites it", async () => {
    const { page, context } = await openPage(env, { storage: { "corvane-theme": "blue" } });
    await ready(page);
    assert.equal(await theme(page), "light");
    assert.equal(await stored(page, "corvane-theme"), "system");
    await context.close();
  });

  it("Albanian in the dark theme", async () => {
    const { page, context } = await openPage(env, {
      storage: { "corvane-theme": "dark", "corvane-language": "sq" },
    });
    await ready(page);
    assert.equal(await theme(page), "dark");
    assert.equal(await page.locator(".sidebar-link").first().innerText(), "Kreu");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "sq");
    assert.equal(await backgroundOf(page, "body"), "rgb(15, 17, 23)");
    assert.equal(await backgroundOf(page, ".sidebar"), "rgb(26, 29, 46)");
    await shot(page, "layout-1200-dark-sq");
    await context.close();
  });
});

function unreadEntries(count) {
  const now = Date.now();
  const items = [];
  for (let i = 0; i < count; i++) {
    items.push({ id: `seed-${i}`, kind: ["connected", "disconnected", "error", "update_available", "file_transfer", "clipboard"][i % 6],
      title: `Entry ${i}`, message: i % 2 ? "Laptop" : undefined, timestamp: now - i * 37 * 60_000, read: false });
  }
  return JSON.stringify({ state: { items }, version: 0 });
}

describe("notification centre and toasts", () => {
  it("shows 99+ for 150 unread, marks all read on opening, and closes on Escape", async () => {
    const { page, context } = await openPage(env, { storage: { "corvane-notifications": unreadEntries(150) } });
    await ready(page);
    assert.equal(await page.locator(".notification-badge").innerText(), "99+");
    await shot(page, "notifications-badge-99plus");
    await page.getByRole("button", { name: "Notifications" }).click();
    const panel = page.locator(".notification-panel");
    await panel.waitFor();
    assert.equal(await page.locator(".notification-badge").count(), 0);
    // The list is cut to 100 only when an entry is added; a longer stored list shows whole.
    assert.equal(await page.locator(".notification-item").count(), 150);
    assert.equal(await page.locator(".notification-item.unread").count(), 0);
    const times = await page.locator(".notification-time").allTextContents();
    assert.deepEqual(times.slice(0, 3), ["Just now", "37m ago", "1h ago"]);
    await settled(page);
    await shot(page, "notifications-panel-open");
    const saved = JSON.parse(await stored(page, "corvane-notifications"));
    assert.ok(saved.state.items.every((n) => n.read));
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });
    await context.close();
  });

  it("adds entries from the polled connection, rendering peer texts only as text", async () => {
    const { page, context } = await openPage(env);
    await ready(page);
    env.state.connection = { id: "c1", session_id: "s1", peer_device_id: "d1", peer_name: "<b>Eve</b><img src=x>",
      is_host: true, encrypted: true, transport: "lan" };
    await page.locator(".notification-badge", { hasText: "1" }).waitFor();
    await page.getByRole("button", { name: "Notifications" }).click();
    const item = page.locator(".notification-item").first();
    assert.equal(await item.locator(".notification-message").innerText(), "<b>Eve</b><img src=x>");
    assert.equal(await page.locator(".notification-panel img, .notification-panel b").count(), 0);
    // An entry added while the panel is open stays unread with its own Mark read button.
    env.state.connection = null;
    await page.locator(".notification-item.unread .notification-title", { hasText: "Disconnected" }).waitFor();
    await page.getByRole("button", { name: "Mark read", exact: true }).click();
    assert.equal(await page.locator(".notification-item.unread").count(), 0);
    await page.getByRole("button", { name: "Delete", exact: true }).first().click();
    assert.equal(await page.locator(".notification-item").count(), 1);
    await page.getByRole("button", { name: "Clear all" }).click();
    assert.equal(await page.locator(".notification-empty").innerText(), "No notifications yet");
    // A press on the bell closes the panel.
    await page.getByRole("button", { name: "Notifications" }).click();
    await page.locator(".notification-panel").waitFor({ state: "detached" });
    await context.close();
  });

  it("logout shows a success toast and goes home; a refused logout shows the error toast", async () => {
    const { page, context } = await openPage(env, { path: "/history" });
    await ready(page);
    const logout = async () => {
      await page.getByRole("button", { name: "Open profile menu" }).click();
      await page.getByRole("menuitem", { name: "Logout" }).click();
      const dialog = page.getByRole("dialog", { name: "Logout?" });
      await dialog.waitFor();
      await dialog.getByRole("button", { name: "Logout" }).click();
    };
    await logout();
    await page.locator(".toast-success .toast-title", { hasText: "Logged out" }).waitFor();
    assert.equal(new URL(page.url()).pathname, "/");
    assert.ok(env.state.calls.some((c) => c.command === "logout_user"));

    await page.goto(env.server.url + "/history");
    await ready(page);
    env.state.failures.logout_user = "Network error: closed";
    await logout();
    await page.locator(".toast-error .toast-message", { hasText: "Could not log out. Please try again." }).waitFor();
    assert.equal(new URL(page.url()).pathname, "/history");
    await shot(page, "toast-error");
    await page.getByRole("button", { name: "Dismiss" }).click();
    await page.locator(".toast").waitFor({ state: "detached" });
    await context.close();
  });

  it("toasts stack newest last at the bottom right and close by themselves", async () => {
    const { page, context } = await openPage(env);
    await ready(page);
    await stopTime(page);
    env.state.failures.logout_user = "refused";
    const step = 400;
    for (let i = 1; i <= 3; i++) {
      await page.getByRole("button", { name: "Open profile menu" }).click();
      await page.getByRole("menuitem", { name: "Logout" }).click();
      const dialog = page.getByRole("dialog", { name: "Logout?" });
      await dialog.getByRole("button", { name: "Logout" }).click();
      await page.locator(".toast").nth(i - 1).waitFor();
      // Past the menu's, the dialog's and the new toast's animations.
      await page.clock.runFor(step);
      await dialog.waitFor({ state: "detached" });
      await page.locator(".profile-menu-dropdown").waitFor({ state: "detached" });
    }
    // The older toasts' shift can start after the last step, and it moves only as the clock is
    // run: step it until all rest, well inside the first toast's lifetime. A fade the browser
    // runs itself goes on the browser's own time, so each step lets some of that pass too.
    const resting = () => page.evaluate(() => [...document.querySelectorAll(".toast")].every((t) =>
      getComputedStyle(t).opacity === "1" && getComputedStyle(t).transform === "none"));
    const styles = () => page.evaluate(() => [...document.querySelectorAll(".toast")].map((t) =>
      `${getComputedStyle(t).opacity} ${getComputedStyle(t).transform}`).join("; "));
    for (let ran = 0; !(await resting()); ran += 50) {
      if (ran >= 2000) assert.fail(`the toasts rest within 2 s of the page's time: ${await styles()}`);
      await page.clock.runFor(50);
      await page.waitForTimeout(50);
    }
    assert.equal(await page.locator(".toast").count(), 3);
    const box = await page.locator(".toast-container").boundingBox();
    assert.equal(Math.round(1200 - box.x - box.width), 24);
    assert.equal(Math.round(800 - box.y - box.height), 24);
    await shot(page, "toasts-stacked");
    // Past the last toast's lifetime; then time runs again for their closing animations.
    await page.clock.runFor(4000);
    await page.clock.resume();
    await page.waitForFunction(() => document.querySelectorAll(".toast").length === 0);
    await context.close();
  });

  it("the profile menu before the device has loaded shows placeholders and asks for the device", async () => {
    env.state.failures.get_local_device = "Database error: locked";
    const { page, context } = await openPage(env);
    await page.locator(".sidebar-signaling").waitFor();
    const asked = () => env.state.calls.filter((c) => c.command === "get_local_device").length;
    const before = asked();
    await page.getByRole("button", { name: "Open profile menu" }).click();
    const menu = page.locator(".profile-menu-dropdown");
    assert.match(await menu.innerText(), /Remote ID\s+·········/);
    assert.match(await menu.innerText(), /Computer\s+unknown/);
    assert.equal(asked(), before + 1);
    // A press outside closes the menu.
    await page.mouse.click(600, 500);
    await menu.waitFor({ state: "detached" });
    await context.close();
  });

  it("exit falls back to closing the page when the shell refuses", async () => {
    env.state.failures.window_close = "window refused";
    const { page, context } = await openPage(env);
    await ready(page);
    const warned = page.waitForEvent("console", { predicate: (m) => m.text().includes("window close refused") });
    await page.getByRole("button", { name: "Open profile menu" }).click();
    await page.getByRole("menuitem", { name: "Exit Application" }).click();
    await page.getByRole("dialog", { name: "Exit Corvane?" }).getByRole("button", { name: "Exit" }).click();
    await warned;
    await context.close();
  });

  it("exit asks the shell to close the window", async () => {
    const { page, context } = await openPage(env);
    await ready(page);
    await page.getByRole("button", { name: "Open profile menu" }).click();
    await page.getByRole("menuitem", { name: "Exit Application" }).click();
    const dialog = page.getByRole("dialog", { name: "Exit Corvane?" });
    await dialog.waitFor();
    await shot(page, "exit-confirmation");
    await dialog.getByRole("button", { name: "Exit" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.ok(env.state.calls.some((c) => c.command === "window_close"));
    await context.close();
  });
});
