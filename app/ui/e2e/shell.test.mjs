import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { finishWizard, openPage, ready, shot, useBrowser } from "./harness.mjs";

const env = useBrowser();

const ROUTES = [
  ["/", "Home"], ["/connect", "Remote Session"], ["/transfers", "File Transfer"],
  ["/address-book", "Address Book"], ["/history", "History"], ["/chat", "Chat"], ["/devices", "Devices"],
  ["/security", "Security"], ["/updates", "Updates"], ["/logs", "Logs"], ["/about", "About"], ["/settings", "Settings"],
];

// Screens without a page header, known by their own root.
const SCREEN_MARKS = { "/": ".dashboard", "/connect": ".lan-connect" };

describe("layout", () => {
  it("at 1200×800 shows the sidebar, header and footer from the polled state", async () => {
    const { page, context, errors } = await openPage(env);
    await ready(page);
    assert.equal(await page.locator(".sidebar").getAttribute("class"), "sidebar");
    assert.equal(await page.locator(".layout-header").count(), 0);
    const links = await page.locator(".sidebar-nav .sidebar-link").allTextContents();
    assert.deepEqual(links, ["Home", "Remote Session", "File Transfer", "Address Book", "History", "Chat",
      "Devices", "Security", "Updates", "Logs", "About"]);
    assert.deepEqual(await page.locator(".sidebar-section-label").allTextContents(), ["Workspace", "System"]);
    assert.equal(await page.locator(".sidebar-signaling").innerText(), "Signaling: Connected\nRegistered");
    assert.match(await page.locator(".signaling-dot").getAttribute("class"), /online/);
    assert.match(await page.locator(".sidebar-device-id").innerText(), /Your ID\s*123456789/);
    const actions = page.locator(".app-header-actions > *");
    assert.equal(await actions.count(), 4);
    assert.equal(await actions.nth(0).getAttribute("class"), "lang-switcher");
    assert.equal(await actions.nth(2).getAttribute("aria-label"), "Settings");
    const box = await page.locator(".sidebar").boundingBox();
    assert.deepEqual([box.x, box.width], [0, 240]);
    await shot(page, "layout-1200-light-en");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("shows LAN ready with an online dot when only the LAN side is up", async () => {
    env.state.signalingState = "Disconnected";
    Object.assign(env.state.networkStatus, { signaling_state: "Disconnected", registered: false, lan_online: true });
    const { page, context } = await openPage(env);
    await ready(page);
    assert.equal(await page.locator(".sidebar-signaling").innerText(), "Signaling: Disconnected\nLAN ready");
    assert.match(await page.locator(".signaling-dot").getAttribute("class"), /online/);
    // The next poll brings the status down; the footer follows within one refresh.
    env.state.networkStatus.lan_online = false;
    await page.locator(".sidebar-signaling-meta", { hasText: "Not registered" }).waitFor();
    assert.doesNotMatch(await page.locator(".signaling-dot").getAttribute("class"), /online/);
    await context.close();
  });

  it("polls the connection every 2 seconds with the four commands", async () => {
    const { page, context } = await openPage(env);
    await ready(page);
    const polled = ["get_connection_state", "get_connection_quality", "get_signaling_state", "get_network_status"];
    const count = (command) => env.state.calls.filter((c) => c.command === command).length;
    const first = count("get_connection_state");
    // The four requests of one tick are in flight together: wait until each has been seen
    // twice more rather than reading the others the moment the first one arrives.
    await new Promise((resolve) => {
      const timer = setInterval(() => {
        if (polled.every((command) => count(command) >= first + 2)) { clearInterval(timer); resolve(); }
      }, 50);
    });
    assert.equal(env.state.calls.filter((c) => c.command === "get_config").length, 1);
    await context.close();
  });

  it("at 768 px wide puts the sidebar in a drawer that closes on the overlay, an entry and widening", async () => {
    const { page, context } = await openPage(env, { width: 768, height: 800 });
    await ready(page);
    const sidebar = page.locator(".sidebar");
    assert.equal(await sidebar.getAttribute("class"), "sidebar sidebar-mobile");
    assert.equal(await page.locator(".layout-header-title").innerText(), "Corvane");
    assert.equal(await page.locator(".lang-switcher-label").first().isVisible(), true);
    await shot(page, "layout-768-closed");

    await page.getByRole("button", { name: "Open menu" }).click();
    assert.equal(await sidebar.getAttribute("class"), "sidebar sidebar-mobile open");
    await page.waitForFunction(() => document.querySelector(".sidebar").getBoundingClientRect().x === 0);
    await shot(page, "layout-768-drawer-open");
    await page.locator(".sidebar-overlay").click({ position: { x: 700, y: 400 } });
    assert.equal(await sidebar.getAttribute("class"), "sidebar sidebar-mobile");

    await page.getByRole("button", { name: "Open menu" }).click();
    await page.locator(".sidebar-link", { hasText: "History" }).click();
    assert.equal(await sidebar.getAttribute("class"), "sidebar sidebar-mobile");
    assert.equal(new URL(page.url()).pathname, "/history");

    await page.getByRole("button", { name: "Open menu" }).click();
    await page.getByRole("button", { name: "Close menu" }).click();
    assert.equal(await sidebar.getAttribute("class"), "sidebar sidebar-mobile");

    await page.getByRole("button", { name: "Open menu" }).click();
    await page.setViewportSize({ width: 1000, height: 800 });
    await page.waitForFunction(() => document.querySelector(".sidebar").className === "sidebar");
    assert.equal(await page.locator(".sidebar-overlay").count(), 0);
    await page.setViewportSize({ width: 700, height: 800 });
    await page.waitForFunction(() => document.querySelector(".sidebar").className === "sidebar sidebar-mobile");
    assert.equal(await page.locator(".lang-switcher-label").first().isVisible(), false);
    await context.close();
  });
});

describe("routes", () => {
  it("every route shows its screen and marks its sidebar entry", async () => {
    const { page, context, errors } = await openPage(env);
    await ready(page);
    for (const [path, title] of ROUTES) {
      await page.goto(env.server.url + path);
      const mark = SCREEN_MARKS[path];
      await (mark ? page.locator(mark) : page.locator(".page-header-title", { hasText: title })).waitFor();
      const active = await page.locator(".sidebar-link.active").allTextContents();
      assert.deepEqual(active, path === "/settings" ? [] : [title], path);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("matches without regard to case or a trailing slash; the header's gear opens settings", async () => {
    const { page, context } = await openPage(env, { path: "/HISTORY/" });
    await page.locator(".page-header-title", { hasText: "History" }).waitFor();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.locator(".page-header-title", { hasText: "Settings" }).waitFor();
    assert.equal(new URL(page.url()).pathname, "/settings");
    await context.close();
  });

  it("/session lands on /connect and the back button skips it", async () => {
    const { page, context } = await openPage(env, { path: "/history" });
    await ready(page);
    await page.evaluate(() => {
      history.pushState(null, "", "/session");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await page.waitForURL(/\/connect$/);
    await page.goBack();
    await page.waitForURL(/\/history$/);
    await context.close();
  });

  it("a path outside the table shows neither gate nor layout", async () => {
    const { page, context } = await openPage(env, { path: "/nowhere" });
    await page.locator(".toast-container").waitFor({ state: "attached" });
    assert.equal(await page.locator(".layout").count(), 0);
    assert.equal(await page.locator(".wizard-overlay").count(), 0);
    await context.close();
  });
});

describe("setup gate", () => {
  it("shows only the wizard while setup is incomplete, then the application without a reload", async () => {
    env.state.config.general.setup_complete = false;
    const { page, context } = await openPage(env, { path: "/history" });
    await page.locator(".wizard-overlay").waitFor();
    assert.equal(await page.locator(".sidebar").count(), 0);
    assert.equal(await page.locator(".app-header").count(), 0);
    await shot(page, "setup-gate-wizard");
    const loads = env.state.calls.filter((c) => c.command === "get_local_device").length;
    await finishWizard(page);
    await page.locator(".page-header-title", { hasText: "History" }).waitFor();
    assert.ok(env.state.calls.filter((c) => c.command === "get_local_device").length > loads);
    assert.equal(await page.evaluate(() => performance.getEntriesByType("navigation").length), 1);
    await context.close();
  });

  for (const [name, change] of [
    ["a failing configuration read", (s) => { s.failures.get_config = "Database error: locked"; }],
    ["a missing setup flag", (s) => { delete s.config.general.setup_complete; }],
    ["a setup flag that is not false", (s) => { s.config.general.setup_complete = 0; }],
  ]) {
    it(`shows the application after ${name}`, async () => {
      change(env.state);
      const { page, context } = await openPage(env);
      await ready(page);
      assert.equal(await page.locator(".wizard-overlay").count(), 0);
      await context.close();
    });
  }
});
