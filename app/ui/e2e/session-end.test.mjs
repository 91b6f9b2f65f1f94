import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage, shot, useBrowser } from "./harness.mjs";
import { openSession, viewer } from "./main-road.mjs";

const env = useBrowser();

/** The notification centre's entries as the page keeps them, newest first: [kind, title, message]. */
const entries = (page) =>
  page.evaluate(() =>
    JSON.parse(localStorage.getItem("corvane-notifications") ?? '{"state":{"items":[]}}').state.items.map((n) => [
      n.kind,
      n.title,
      n.message,
    ]),
  );

/** Waits until the page keeps `count` notification entries (or more), then gives them. */
async function entriesOnce(page, count) {
  await page.waitForFunction(
    (n) => (JSON.parse(localStorage.getItem("corvane-notifications") ?? '{"state":{"items":[]}}').state.items.length >= n),
    count,
  );
  return entries(page);
}

describe("the end of a viewed session", () => {
  it("a connect and a disconnect of the viewer's user each add one entry, naming the PC", async () => {
    env.state.connectTo = { ...viewer };
    const { page, context } = await openPage(env, { path: "/connect" });
    await page.getByLabel("123456789").fill("246813579");
    await page.getByLabel("123456789").press("Enter");
    await page.locator(".modal-footer .btn-primary").click();
    await page.locator(".session-toolbar").waitFor();
    await page.locator(".session-toolbar-btn.danger").click();
    await page.waitForURL((url) => url.pathname === "/");
    await page.locator(".dashboard").first().waitFor();
    // One more poll lands after the disconnect: whatever it could still add has come.
    await waitForPolls(page, env.state.calls.filter((c) => c.command === "get_connection_state").length + 1);
    assert.deepEqual(await entries(page), [
      ["disconnected", "Disconnected", "Session ended"],
      ["connected", "Connected", "Design Lab"],
    ]);
    await context.close();
  });

  for (const [language, reason, title, text] of [
    ["en", "remote", "Disconnected", "The remote computer ended the session"],
    ["sq", "remote", "U shkëput", "Kompjuteri në distancë e mbylli sesionin"],
    ["en", "lost", "Disconnected", "The connection to the remote computer was lost"],
    ["sq", "lost", "U shkëput", "Lidhja me kompjuterin në distancë u humb"],
  ]) {
    it(`a session the host ${reason === "lost" ? "went silent in" : "ended"} tells the viewer so (${language})`, async () => {
      const { page, context } = await openSession(env, { storage: { "corvane-language": language } });
      const before = (await entries(page)).length;
      // The native side no longer reports the connection, and says how it ended.
      env.state.networkStatus = { ...env.state.networkStatus, last_session_end: { session_id: viewer.session_id, reason } };
      env.state.connection = null;
      await page.locator(".toast-message", { hasText: text }).waitFor();
      await page.locator(".session-toolbar").waitFor({ state: "detached" });
      // Where this PC's user's own Disconnect lands too (the test above).
      await page.waitForURL((url) => url.pathname === "/");
      await page.locator(".dashboard").first().waitFor();
      assert.deepEqual((await entriesOnce(page, before + 1))[0], ["disconnected", title, text]);
      assert.equal(env.state.calls.filter((c) => c.command === "disconnect_session").length, 0);
      await shot(page, `session-ended-${reason}-${language}`);
      await context.close();
    });
  }
});

/** Waits until the page has asked for the connection state `count` times. */
async function waitForPolls(page, count) {
  while (env.state.calls.filter((c) => c.command === "get_connection_state").length < count) {
    await page.waitForTimeout(100);
  }
}
