import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { describe, it } from "node:test";
import { openPage, ready, useBrowser } from "./harness.mjs";
import { helpers, populate } from "./screens-data.mjs";

const env = useBrowser();
const { calls, toastText, open } = helpers(env, { openPage, ready, readFile });

describe("chat", () => {
  it("without a session says so and reads no messages", async () => {
    const { page, context } = await open("/chat");
    await page.locator(".empty-state-title", { hasText: "No active session" }).waitFor();
    await page.waitForTimeout(2300);
    assert.equal(calls("get_chat_messages").length, 0);
    await context.close();
  });

  it("shows messages as text, sends once per Enter, and stops reading when left", async () => {
    populate(env.state);
    env.state.session = { id: "SES-1" };
    env.state.chat.push({ id: "m-3", session_id: "SES-1", sender_id: "peer", sender_name: "<b>Mallory</b>", content: '<img src=x onerror="window.hit=1">', sent_at: "2026-07-11T10:01:40Z", read: false });
    const { page, context } = await openPage(env, { path: "/chat" });
    await ready(page);
    await page.locator(".chat-bubble").nth(2).waitFor();
    assert.deepEqual(await page.locator(".chat-bubble").evaluateAll((b) => b.map((x) => x.className)),
      ["chat-bubble theirs", "chat-bubble theirs", "chat-bubble theirs"]);
    const third = page.locator(".chat-bubble").nth(2);
    assert.equal(await third.locator(".chat-bubble-text").innerText(), '<img src=x onerror="window.hit=1">');
    assert.equal(await third.locator(".chat-bubble-sender").innerText(), "<b>Mallory</b>");
    assert.equal(await page.locator(".chat-messages img, .chat-messages b").count(), 0);
    assert.equal(await page.evaluate(() => window.hit), undefined);

    const input = page.getByPlaceholder("Type a message...");
    const send = page.getByRole("button", { name: "Send message" });
    await input.fill("   ");
    assert.equal(await send.isDisabled(), true);
    await input.press("Enter");
    await input.fill("first line");
    await input.press("Shift+Enter");
    assert.equal(calls("send_chat_message").length, 0);
    await page.getByRole("button", { name: "Emoji picker" }).click();
    for (const emoji of ["🎉", "👍", "🚀"]) await page.locator(".chat-emoji-btn", { hasText: emoji }).click();
    assert.equal(await input.inputValue(), "first line🎉👍🚀");
    await input.press("Enter");
    await input.press("Enter");
    await page.locator(".chat-bubble.mine").nth(1).waitFor();
    assert.deepEqual(calls("send_chat_message").map((c) => c.args), [{ sessionId: "SES-1", content: "first line🎉👍🚀" }]);
    assert.equal(await input.inputValue(), "");
    // The earlier message from the same sender turns into an own bubble with a read mark.
    assert.deepEqual(await page.locator(".chat-bubble").evaluateAll((b) => b.map((x) => x.className)),
      ["chat-bubble theirs", "chat-bubble mine", "chat-bubble theirs", "chat-bubble mine"]);
    assert.deepEqual(await page.locator(".chat-read").evaluateAll((r) => r.map((x) => x.className)), ["chat-read read", "chat-read"]);

    await page.locator(".sidebar-link", { hasText: "History" }).click();
    await page.locator(".page-header-title", { hasText: "Connection History" }).waitFor();
    const reads = calls("get_chat_messages").length;
    await page.waitForTimeout(2500);
    assert.equal(calls("get_chat_messages").length, reads);
    await context.close();
  });

  it("a failed send keeps the text and says why", async () => {
    populate(env.state);
    env.state.session = { id: "SES-1" };
    env.state.answers.send_chat_message = () => { throw "Invalid session ID"; };
    const { page, context } = await openPage(env, { path: "/chat" });
    const input = page.getByPlaceholder("Type a message...");
    await input.fill("hello");
    await input.press("Enter");
    assert.equal(await toastText(page, "Send failed"), "Send failed\nInvalid session ID");
    assert.equal(await input.inputValue(), "hello");
    await context.close();
  });
});
