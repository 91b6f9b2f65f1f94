import { describe, expect, it, vi } from "vitest";
import { frameType, startFrameLoop } from "./frameLoop";
import { HeldKeys, hostButton, InputQueue, isTextTarget, MAX_WAITING_MOVES, mapToFrame, MoveThrottle } from "./input";

describe("pointer mapping over a letterboxed frame", () => {
  // 1920x1080 in a 1000x1000 box: drawn 1000x562.5, bands of 218.75 above and below.
  const box = { left: 0, top: 0, width: 1000, height: 1000 };
  it.each([
    ["centre", 500, 500, { x: 960, y: 540 }],
    ["top-left of the picture", 0, 218.75, { x: 0, y: 0 }],
    ["last pixel rounds inside", 999.4, 780.9, { x: 1919, y: 1079 }],
    ["a point that rounds to the frame edge is outside", 500, 781.2, null],
    ["upper band", 500, 218, null],
    ["lower band", 500, 781.25, null],
    ["left of the box", -1, 500, null],
  ])("%s", (_name, x, y, expected) => {
    expect(mapToFrame(x, y, box, 1920, 1080)).toEqual(expected);
  });

  it("uses bands at the sides for a tall frame and honours the box offset", () => {
    const tall = { left: 100, top: 50, width: 800, height: 400 };
    // 600x600 frame drawn 400x400 with 200 px bands left and right.
    expect(mapToFrame(300, 50, tall, 600, 600)).toEqual({ x: 0, y: 0 });
    expect(mapToFrame(299, 250, tall, 600, 600)).toBeNull();
    expect(mapToFrame(500, 250, tall, 600, 600)).toEqual({ x: 300, y: 300 });
  });

  it("rounds halves upward", () => {
    // 10x10 frame in a 20x20 box: every frame pixel is two page pixels.
    expect(mapToFrame(3, 5, { left: 0, top: 0, width: 20, height: 20 }, 10, 10)).toEqual({ x: 2, y: 3 });
  });

  it("maps nothing before the image has a size", () => {
    expect(mapToFrame(10, 10, box, 0, 0)).toBeNull();
  });
});

describe("move throttle", () => {
  it("sends one move per 10 ms and never the last position twice", () => {
    const throttle = new MoveThrottle();
    expect(throttle.take({ x: 1, y: 1 }, 0)).toBe(true);
    expect(throttle.take({ x: 2, y: 2 }, 5)).toBe(false);
    expect(throttle.take({ x: 1, y: 1 }, 50)).toBe(false);
    expect(throttle.take({ x: 2, y: 2 }, 60)).toBe(true);
    // A later return to an earlier position is sent.
    expect(throttle.take({ x: 1, y: 1 }, 70)).toBe(true);
  });

  it("counts a click's position as the last sent move", () => {
    const throttle = new MoveThrottle();
    throttle.record({ x: 5, y: 5 }, 100);
    expect(throttle.take({ x: 5, y: 5 }, 200)).toBe(false);
    expect(throttle.take({ x: 6, y: 5 }, 105)).toBe(false);
    expect(throttle.take({ x: 6, y: 5 }, 110)).toBe(true);
  });
});

describe("buttons and keys", () => {
  it.each([[0, 0], [1, 2], [2, 1], [3, 3], [4, 4]])("browser button %i is host button %i", (browser, host) => {
    expect(hostButton(browser)).toBe(host);
  });

  it("releases every held key once, by code or by number", () => {
    const held = new HeldKeys();
    held.press("KeyA", 65);
    held.press("KeyA", 65); // auto-repeat
    held.press("", 229);
    held.press("ShiftLeft", 16);
    held.release("ShiftLeft", 16);
    const send = vi.fn();
    held.releaseAll(send);
    expect(send.mock.calls).toEqual([["KeyA", 0, false], ["", 229, false]]);
    send.mockClear();
    held.releaseAll(send);
    expect(send).not.toHaveBeenCalled();
  });

  it("forgets held keys without sending once the session is gone", () => {
    const held = new HeldKeys();
    held.press("ControlLeft", 17);
    held.forget();
    const send = vi.fn();
    held.releaseAll(send);
    expect(send).not.toHaveBeenCalled();
  });

  it("leaves keys typed into the page's own fields alone", () => {
    document.body.innerHTML =
      '<input id="a"><textarea id="b"></textarea><div contenteditable="true"><span id="c"></span></div><div id="d" tabindex="0"></div>';
    expect(["a", "b", "c", "d"].map((id) => isTextTarget(document.getElementById(id)))).toEqual([true, true, true, false]);
    expect(isTextTarget(window)).toBe(false);
  });
});

/** A display whose refresh callbacks the test runs by hand. */
function fakeDisplay() {
  let pending: (() => void)[] = [];
  return {
    requestFrame: (cb: () => void) => {
      pending.push(cb);
      return pending.length;
    },
    cancelFrame: vi.fn(),
    refresh() {
      const run = pending;
      pending = [];
      run.forEach((cb) => cb());
    },
    get waiting() {
      return pending.length;
    },
  };
}

const jpeg = () => new Uint8Array([0xff, 0xd8, 0xff, 0xe0]).buffer;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("input queue", () => {
  // A bridge call that answers only when the test says so, like a slow native task.
  function pending(log: string[], name: string) {
    let settle: (ok: boolean) => void = () => undefined;
    const call = () => {
      log.push(`start ${name}`);
      return new Promise<void>((resolve, reject) => {
        settle = (ok) => (ok ? resolve() : reject(new Error(name)));
      }).finally(() => log.push(`end ${name}`));
    };
    return { call, settle: (ok: boolean) => settle(ok) };
  }

  it("starts each command after the one before has answered, even after a failure", async () => {
    const log: string[] = [];
    const queue = new InputQueue();
    const move = pending(log, "move");
    const button = pending(log, "button");
    const errors: unknown[] = [];
    queue.send(move.call, (failure) => errors.push(failure));
    queue.send(button.call);
    await Promise.resolve();
    expect(log).toEqual(["start move"]);
    move.settle(false);
    await vi.waitFor(() => expect(log).toContain("start button"));
    button.settle(true);
    await vi.waitFor(() => expect(log).toEqual(["start move", "end move", "start button", "end button"]));
    expect(errors).toHaveLength(1);
  });

  it("drops moves beyond the waiting limit but never a button", async () => {
    const queue = new InputQueue();
    const log: string[] = [];
    const first = pending(log, "first");
    queue.send(first.call);
    const sent: string[] = [];
    for (let i = 0; i < MAX_WAITING_MOVES + 5; ++i) queue.move(async () => void sent.push(`move ${i}`));
    queue.send(async () => void sent.push("button"));
    await vi.waitFor(() => expect(log).toEqual(["start first"]));
    first.settle(true);
    await vi.waitFor(() => expect(sent).toContain("button"));
    expect(sent).toHaveLength(MAX_WAITING_MOVES + 1);
    expect(sent.at(-1)).toBe("button");
    expect(sent[0]).toBe("move 0");
  });
});

describe("frame loop", () => {
  it("types the bytes by their first two", () => {
    expect(frameType(new Uint8Array([0xff, 0xd8, 0x00]))).toBe("image/jpeg");
    expect(frameType(new Uint8Array([0xff, 0xd8]))).toBe("image/webp");
    expect(frameType(new Uint8Array([0x52, 0x49, 0x46]))).toBe("image/webp");
  });

  it("keeps one request in flight across refreshes and shows each new frame, releasing the old", async () => {
    const display = fakeDisplay();
    const answers: ((value: ArrayBuffer) => void)[] = [];
    const fetchFrame = vi.fn(() => new Promise<ArrayBuffer>((resolve) => answers.push(resolve)));
    const shown: (string | null)[] = [];
    const revoked: string[] = [];
    let n = 0;
    const stop = startFrameLoop({
      fetchFrame, show: (url) => shown.push(url), ...display,
      createUrl: () => `blob:${++n}`, revokeUrl: (url) => revoked.push(url),
    });
    display.refresh();
    display.refresh();
    display.refresh();
    expect(fetchFrame).toHaveBeenCalledTimes(1);
    answers[0](jpeg());
    await settle();
    display.refresh();
    expect(fetchFrame).toHaveBeenCalledTimes(2);
    answers[1](jpeg());
    await settle();
    expect(shown).toEqual(["blob:1", "blob:2"]);
    expect(revoked).toEqual(["blob:1"]);
    stop();
    expect(revoked).toEqual(["blob:1", "blob:2"]);
    expect(shown.at(-1)).toBeNull();
    display.refresh();
    expect(fetchFrame).toHaveBeenCalledTimes(2);
  });

  it("keeps the picture on an empty answer or a failure, and drops an answer that lands after the stop", async () => {
    const display = fakeDisplay();
    const answers: [(value: ArrayBuffer) => void, (reason: unknown) => void][] = [];
    const fetchFrame = () => new Promise<ArrayBuffer>((resolve, reject) => answers.push([resolve, reject]));
    const show = vi.fn();
    const createUrl = vi.fn(() => "blob:x");
    const stop = startFrameLoop({ fetchFrame, show, ...display, createUrl, revokeUrl: () => undefined });
    display.refresh();
    answers[0][0](new ArrayBuffer(0));
    await settle();
    display.refresh();
    answers[1][1]("No frame available");
    await settle();
    display.refresh();
    expect(answers).toHaveLength(3);
    stop();
    answers[2][0](jpeg());
    await settle();
    expect(createUrl).not.toHaveBeenCalled();
    expect(show.mock.calls).toEqual([[null]]);
  });
});
