import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage, ready, shot, stopTime, useBrowser } from "./harness.mjs";
import { HOSTILE, recorder } from "./main-road.mjs";

const env = useBrowser();
const { calls, waitForCall } = recorder(env);

describe("incoming-request dialog", () => {
  const request = { session_id: "SES-a", peer_name: HOSTILE, peer_address: "246813579", expires_in_secs: 27 };

  it("focuses Reject, ignores Escape and the overlay, and accepts", async () => {
    const { page, context, errors } = await openPage(env);
    await ready(page);
    env.state.pending = { ...request };
    const dialog = page.getByRole("dialog", { name: "Incoming connection" });
    await dialog.waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent === "Reject");
    assert.match(await dialog.innerText(), /Expires in 27s/);
    assert.equal(await page.locator(".connection-request-meta strong").first().innerText(), HOSTILE);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await dialog.isVisible(), true);
    assert.equal(calls("window_set_focus").length, 1);
    assert.equal(calls("notification_send").length, 0);
    await shot(page, "incoming-request-en");
    await dialog.getByRole("button", { name: "Accept" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(calls("respond_connection_request").at(-1).args, { sessionId: "SES-a", accept: true });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a failed answer keeps the dialog with its message; an expired request vanishes", async () => {
    env.state.failures.respond_connection_request = "Request expired";
    const { page, context } = await openPage(env, { storage: { "corvane-language": "sq" } });
    await ready(page);
    env.state.pending = { ...request, peer_name: "Zyra" };
    const dialog = page.locator(".connection-request-overlay .modal");
    await dialog.waitFor();
    await dialog.locator(".btn-danger").click();
    await dialog.locator(".input-error-text").waitFor();
    assert.equal(await dialog.locator(".input-error-text").innerText(), "Kjo kërkesë nuk u përfundua dot. Request expired");
    await shot(page, "incoming-request-error-sq");
    env.state.pending = null;
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.locator(".toast").count(), 0);
    // The same request coming back is shown again but not announced again.
    env.state.pending = { ...request, peer_name: "Zyra" };
    await dialog.waitFor();
    assert.equal(calls("window_set_focus").length, 1);
    await context.close();
  });

  it("an approval that came to nothing says why past the dialog, long enough to read", async () => {
    const why = "Network error: The requesting PC is refused for now after failed password attempts; it was told to "
      + "try again in 3587 s";
    // As the native side answers: the request is taken, then the approval is refused.
    env.state.answers = {
      respond_connection_request: (_args, state) => {
        state.pending = null;
        throw why;
      },
    };
    const { page, context } = await openPage(env);
    await ready(page);
    env.state.pending = { ...request };
    const dialog = page.getByRole("dialog", { name: "Incoming connection" });
    await dialog.waitFor();
    await stopTime(page);
    await dialog.getByRole("button", { name: "Accept" }).click();
    const toast = page.locator(".toast-error");
    await toast.waitFor();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await toast.locator(".toast-title").innerText(), "Could not complete this request.");
    assert.equal(await toast.locator(".toast-message").innerText(), why);
    // Well past an ordinary toast's life it is still there to read.
    await page.clock.runFor(10_000);
    assert.equal(await toast.count(), 1);
    await shot(page, "incoming-request-approval-refused");
    // The notification centre keeps the words after the toast has gone.
    const kept = await page.evaluate(() => JSON.parse(localStorage.getItem("corvane-notifications")).state.items);
    assert.deepEqual(kept.map((n) => [n.kind, n.title, n.message]), [["error", "Could not complete this request.", why]]);
    await page.clock.runFor(5_000);
    await page.clock.resume();
    await toast.waitFor({ state: "detached" });
    await context.close();
  });

  it("shows over the setup wizard", async () => {
    env.state.config.general.setup_complete = false;
    env.state.pending = { ...request, peer_name: "Zyra" };
    const { page, context } = await openPage(env);
    await page.locator(".wizard-overlay").waitFor();
    const dialog = page.getByRole("dialog", { name: "Incoming connection" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Reject" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(calls("respond_connection_request").at(-1).args, { sessionId: "SES-a", accept: false });
    await context.close();
  });
});
