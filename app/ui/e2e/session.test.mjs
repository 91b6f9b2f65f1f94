import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage, shot, useBrowser } from "./harness.mjs";
import { jpeg1080, openSession, recorder, viewer } from "./main-road.mjs";

const env = useBrowser();
const { calls, waitForCall } = recorder(env);

describe("remote session view", () => {
  it("disconnect ends the session and goes home; Ctrl+Alt+Del reports its failure", async () => {
    const { page, context } = await openSession(env, { storage: { "corvane-language": "sq" } });
    await shot(page, "session-full-sq");
    await page.locator(".session-toolbar-btn").filter({ hasText: "Ctrl+Alt+Del" }).click();
    await page.locator(".toast-error").waitFor();
    await page.locator(".session-toolbar-btn.danger").click();
    await page.waitForURL((url) => url.pathname === "/");
    assert.equal(calls("disconnect_session").length, 1);
    await context.close();
  });

  it("a failed disconnect stays on the view with its text", async () => {
    env.state.failures.disconnect_session = "Network error: session busy";
    const { page, context } = await openSession(env);
    await page.locator(".session-toolbar-btn.danger").click();
    await page.locator(".toast-message", { hasText: "Network error: session busy" }).waitFor();
    assert.equal(new URL(page.url()).pathname, "/connect");
    await shot(page, "session-error-en");
    await context.close();
  });

  it("on a host shows the placeholder and asks for no frame and sends no input", async () => {
    env.state.connection = { ...viewer, is_host: true };
    env.state.frame = await jpeg1080(env);
    const { page, context } = await openPage(env, { path: "/connect", width: 900, height: 700 });
    await page.locator(".session-viewport.host .session-placeholder").waitFor();
    await page.mouse.click(450, 450);
    await page.keyboard.press("KeyA");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(env.state.calls.filter((c) => c.command === "get_capture_frame" || c.command.startsWith("send_")).length, 0);
    await shot(page, "session-host-en");
    await context.close();
  });
});
