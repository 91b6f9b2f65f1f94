// What the tests of the main-road screens share: call records, a hostile peer name, a viewer
// connection and a real JPEG frame.
import assert from "node:assert/strict";
import { openPage } from "./harness.mjs";

export function recorder(env) {
  const calls = (name) => env.state.calls.filter((c) => c.command === name);
  const waitForCall = async (name, count = 1) => {
    for (let i = 0; i < 100 && calls(name).length < count; i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(calls(name).length >= count, `${name} called ${calls(name).length} times, expected ${count}`);
  };
  return { calls, waitForCall };
}
export const toastTitles = (page) => page.locator(".toast-title").allTextContents();

export const HOSTILE = '<img src=x onerror="window.__owned=1"><b>Lab</b>';

export const viewer = {
  id: "c0a80101-5d2e-4f7a-9e3b-1a2b3c4d5e6f", session_id: "SES-1", peer_device_id: "p1", peer_name: "Design Lab",
  is_host: false, quality: {}, encrypted: true, local_address: null, remote_address: null, transport: "lan",
  reconnect_attempts: 0,
};

let jpegCache = null;
/** A 1920×1080 JPEG drawn by the browser: four coloured quadrants. */
export async function jpeg1080(env) {
  if (jpegCache) return jpegCache;
  const context = await env.browser.newContext();
  const page = await context.newPage();
  const data = await page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = 1920;
    canvas.height = 1080;
    const g = canvas.getContext("2d");
    [["#d62828", 0, 0], ["#2a9d8f", 960, 0], ["#f4a261", 0, 540], ["#264653", 960, 540]].forEach(([c, x, y]) => {
      g.fillStyle = c;
      g.fillRect(x, y, 960, 540);
    });
    return canvas.toDataURL("image/jpeg", 0.9).split(",")[1];
  });
  await context.close();
  jpegCache = Buffer.from(data, "base64");
  return jpegCache;
}


/** The remote view of a viewer connection with a frame already on screen. */
export async function openSession(env, options = {}) {
  env.state.connection = { ...viewer };
  env.state.frame = await jpeg1080(env);
  const opened = await openPage(env, { path: "/connect", width: 1280, height: 860, ...options });
  await opened.page.locator(".session-viewport img").waitFor();
  return opened;
}
