import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage, shot, useBrowser } from "./harness.mjs";
import { jpeg1080, openSession, recorder, viewer } from "./main-road.mjs";

const env = useBrowser();
const { calls, waitForCall } = recorder(env);

describe("remote session input", () => {
  it("waits for frames, then maps a click through the letterbox and forwards keys", async () => {
    env.state.connection = { ...viewer };
    const { page, context, errors } = await openPage(env, { path: "/connect", width: 1280, height: 860 });
    await page.locator(".session-placeholder", { hasText: "Waiting for screen frames..." }).waitFor();
    await shot(page, "session-waiting-en");
    env.state.frame = await jpeg1080(env);
    const image = page.locator(".session-viewport img");
    await image.waitFor();
    await page.waitForFunction(() => document.querySelector(".session-viewport img")?.naturalWidth === 1920);
    await shot(page, "session-full-en");

    const box = await image.boundingBox();
    const drawnHeight = box.width * 1080 / 1920;
    const top = box.y + (box.height - drawnHeight) / 2;
    env.state.calls.length = 0;
    await page.mouse.move(box.x + box.width / 2, top + drawnHeight / 2);
    await page.mouse.down({ button: "right" });
    await page.mouse.up({ button: "right" });
    await waitForCall("send_mouse_button", 2);
    const moves = calls("send_mouse_move").map((c) => [c.args.x, c.args.y]);
    assert.ok(moves.every(([x, y]) => Math.abs(x - 960) <= 2 && Math.abs(y - 540) <= 2), JSON.stringify(moves));
    assert.deepEqual(calls("send_mouse_button").map((c) => c.args), [{ button: 1, pressed: true }, { button: 1, pressed: false }]);

    // A click on the band sends the button without a move.
    if (top - box.y > 4) {
      env.state.calls.length = 0;
      await page.mouse.click(box.x + 10, box.y + 2);
      await waitForCall("send_mouse_button", 2);
      assert.equal(calls("send_mouse_move").length, 0);
    }

    env.state.calls.length = 0;
    await page.keyboard.press("KeyQ");
    await waitForCall("send_key_event", 2);
    assert.deepEqual(calls("send_key_event").map((c) => c.args), [
      { code: "KeyQ", keyCode: 81, pressed: true }, { code: "KeyQ", keyCode: 81, pressed: false },
    ]);
    // Keys typed into a field of the page stay on the page.
    await page.evaluate(() => {
      const field = document.createElement("input");
      field.id = "local-field";
      document.querySelector(".session-toolbar").appendChild(field);
    });
    env.state.calls.length = 0;
    await page.locator("#local-field").type("abc");
    assert.equal(await page.locator("#local-field").inputValue(), "abc");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(calls("send_key_event").length, 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a click made while the next frame loads goes to where it was made", async () => {
    const { page, context } = await openSession(env);
    await page.waitForFunction(() => document.querySelector(".session-viewport img")?.naturalWidth === 1920);
    // No frame swaps but the one below.
    env.state.held = ["get_capture_frame"];
    const before = calls("get_capture_frame").length;
    await waitForCall("get_capture_frame", before + 1);
    env.state.calls.length = 0;
    const sizeAtClick = await page.evaluate(async () => {
      const image = document.querySelector(".session-viewport img");
      const bytes = await (await fetch(image.src)).arrayBuffer();
      image.src = URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" }));
      await Promise.resolve();
      const rect = image.getBoundingClientRect();
      const at = { bubbles: true, button: 0, clientX: rect.left + rect.width / 2, clientY: rect.top + rect.height / 2 };
      image.dispatchEvent(new MouseEvent("mousedown", at));
      image.dispatchEvent(new MouseEvent("mouseup", at));
      return image.naturalWidth;
    });
    // The browser no longer knows the image's size at that moment; the click must not need it.
    assert.equal(sizeAtClick, 0);
    await waitForCall("send_mouse_button", 2);
    const sent = env.state.calls.filter((c) => c.command.startsWith("send_mouse"));
    const near = (c) => c.command === "send_mouse_move" && Math.abs(c.args.x - 960) <= 2 && Math.abs(c.args.y - 540) <= 2;
    assert.equal(sent.length, 4, JSON.stringify(sent));
    assert.ok(near(sent[0]) && near(sent[2]), JSON.stringify(sent));
    assert.deepEqual([sent[1].args, sent[3].args], [{ button: 0, pressed: true }, { button: 0, pressed: false }]);
    env.state.held = [];
    await context.close();
  });

  it("keeps one frame request in flight however long the native side takes", async () => {
    const { page, context } = await openSession(env);
    env.state.held = ["get_capture_frame"];
    // The next request arrives and waits; many display refreshes pass meanwhile.
    const before = calls("get_capture_frame").length;
    await waitForCall("get_capture_frame", before + 1);
    await page.evaluate(() => new Promise((resolve) => {
      let n = 0;
      const tick = () => (++n >= 30 ? resolve() : requestAnimationFrame(tick));
      requestAnimationFrame(tick);
    }));
    assert.equal(calls("get_capture_frame").length, before + 1);
    env.state.held = [];
    await waitForCall("get_capture_frame", before + 3);
    await context.close();
  });

  it("a window blur releases held keys to the host", async () => {
    const { page, context } = await openSession(env);
    env.state.calls.length = 0;
    await page.keyboard.down("ShiftLeft");
    await waitForCall("send_key_event", 1);
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await waitForCall("send_key_event", 2);
    assert.deepEqual(calls("send_key_event").at(-1).args, { code: "ShiftLeft", keyCode: 0, pressed: false });
    await context.close();
  });

  it("once the session ends it sends nothing more, not even the release of a held key", async () => {
    const { page, context } = await openSession(env);
    await page.keyboard.down("ControlLeft");
    await waitForCall("send_key_event", 1);
    env.state.connection = null;
    await page.waitForURL((url) => url.pathname === "/");
    await page.locator(".dashboard").first().waitFor();
    const sent = env.state.calls.length;
    const afterEnd = () => env.state.calls.slice(sent).filter((c) => c.command.startsWith("send_") || c.command === "get_capture_frame");
    await page.keyboard.up("ControlLeft");
    await page.keyboard.press("KeyZ");
    await page.mouse.click(400, 400);
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await new Promise((r) => setTimeout(r, 400));
    assert.deepEqual(afterEnd(), []);
    assert.equal(env.state.calls.filter((c) => c.command === "send_key_event" && c.args.pressed === false).length, 0);
    await context.close();
  });

  it("leaving the route while connected releases held keys to the host", async () => {
    const { page, context } = await openSession(env);
    await page.keyboard.down("AltLeft");
    await waitForCall("send_key_event", 1);
    await page.evaluate(() => {
      history.pushState(null, "", "/history");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await waitForCall("send_key_event", 2);
    assert.deepEqual(calls("send_key_event").at(-1).args, { code: "AltLeft", keyCode: 0, pressed: false });
    await context.close();
  });
});
