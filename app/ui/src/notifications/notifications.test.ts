import { beforeEach, describe, expect, it, vi } from "vitest";
import i18n, { initI18n } from "../i18n";
import { useDeviceStore } from "../stores/deviceStore";
import type { ConnectionInfo, NetworkStatus, SessionEnd, SignalingState } from "../lib/types";
import { endingByUser, watchConnection } from "./connectionWatcher";
import { badgeText, relativeAge } from "./NotificationCenter";
import { NOTIFICATIONS_KEY, useNotificationStore } from "./notificationStore";
import { useToastStore } from "./toastStore";

initI18n();

const stored = () => JSON.parse(localStorage.getItem(NOTIFICATIONS_KEY) ?? "null");

describe("notification store", () => {
  beforeEach(() => useNotificationStore.getState().clearAll());

  it("keeps the newest 100 and writes them as {state: {items}, version: 0}", () => {
    const { add } = useNotificationStore.getState();
    for (let i = 1; i <= 101; i++) add("connected", `n${i}`);
    const items = useNotificationStore.getState().items;
    expect(items).toHaveLength(100);
    expect(items[0].title).toBe("n101");
    expect(items.at(-1)?.title).toBe("n2");
    const json = stored();
    expect(json.version).toBe(0);
    expect(json.state.items).toHaveLength(100);
    expect(Object.keys(json.state)).toEqual(["items"]);
  });

  it("generates ids unless given, and adds a repeated id as a second entry", () => {
    const { add } = useNotificationStore.getState();
    expect(add("error", "x")).toMatch(/^notif-\d+-\d+$/);
    add("connected", "a", "m", "connect-1");
    add("connected", "b", "m", "connect-1");
    expect(useNotificationStore.getState().items.filter((n) => n.id === "connect-1")).toHaveLength(2);
  });

  it("marks one or all read and removes entries", () => {
    const { add, markRead, markAllRead, remove } = useNotificationStore.getState();
    const a = add("connected", "a");
    const b = add("connected", "b");
    markRead(a);
    expect(useNotificationStore.getState().items.map((n) => n.read)).toEqual([false, true]);
    markAllRead();
    expect(useNotificationStore.getState().items.every((n) => n.read)).toBe(true);
    remove(b);
    expect(useNotificationStore.getState().items.map((n) => n.id)).toEqual([a]);
  });

  it.each([
    ["text that is not JSON", "not json"],
    ["another format version", JSON.stringify({ state: { items: [{ id: "x", kind: "error", title: "t", timestamp: 1, read: false }] }, version: 3 })],
  ])("reading %s at load leaves the list empty", async (_name, text) => {
    vi.resetModules();
    localStorage.setItem(NOTIFICATIONS_KEY, text);
    const fresh = await import("./notificationStore");
    expect(fresh.useNotificationStore.getState().items).toEqual([]);
  });

  it("reads a stored list back at load", async () => {
    vi.resetModules();
    const item = { id: "x", kind: "error", title: "t", timestamp: 1, read: false };
    localStorage.setItem(NOTIFICATIONS_KEY, JSON.stringify({ state: { items: [item] }, version: 0 }));
    const fresh = await import("./notificationStore");
    expect(fresh.useNotificationStore.getState().items).toEqual([item]);
  });

  it.each([[0, "0"], [5, "5"], [99, "99"], [100, "99+"], [150, "99+"]])("badge for %i unread is %s", (n, text) => {
    expect(badgeText(n)).toBe(text);
  });

  it.each([
    [30_000, "timeNow", undefined], [5 * 60_000, "timeMinutes", 5], [59 * 60_000, "timeMinutes", 59],
    [60 * 60_000, "timeHours", 1], [47 * 3_600_000, "timeDays", 1], [23 * 3_600_000, "timeHours", 23],
  ])("an entry %i ms old reads %s %s", (age, key, count) => {
    expect(relativeAge(1_000_000_000, 1_000_000_000 + age)).toEqual(count === undefined ? { key } : { key, count });
  });
});

describe("toast store", () => {
  it("numbers toasts, keeps creation order, defaults to 4000 ms and removes by id", () => {
    const { add, remove } = useToastStore.getState();
    const a = add("success", "one");
    const b = add("error", "two", "why");
    const c = add("info", "three", undefined, 100);
    expect(a).toMatch(/^toast-\d+$/);
    expect(Number(b.slice(6))).toBe(Number(a.slice(6)) + 1);
    const toasts = useToastStore.getState().toasts;
    expect(toasts.map((t) => t.title)).toEqual(["one", "two", "three"]);
    expect(toasts.map((t) => t.duration)).toEqual([4000, 4000, 100]);
    remove(b);
    expect(useToastStore.getState().toasts.map((t) => t.id)).toEqual([a, c]);
  });
});

describe("connection watcher", () => {
  const connection = (session_id: string, peer_name = "Laptop", is_host = true): ConnectionInfo =>
    ({ id: `id-${session_id}`, session_id, peer_device_id: "dev-1", peer_name, is_host }) as ConnectionInfo;
  const entries = () => useNotificationStore.getState().items.map((n) => [n.kind, n.id.replace(/\d{10,}$/, "T"), n.message]);

  beforeEach(() => {
    useNotificationStore.getState().clearAll();
    useDeviceStore.setState({ connection: null, signalingState: null, networkStatus: null });
  });

  it("adds one entry per session start and end, however many polls see it", () => {
    const stop = watchConnection();
    useDeviceStore.setState({ connection: connection("s1") });
    useDeviceStore.setState({ connection: connection("s1") });
    useDeviceStore.setState({ connection: null });
    useDeviceStore.setState({ connection: null });
    useDeviceStore.setState({ connection: connection("s1", "") });
    stop();
    expect(entries()).toEqual([
      ["connected", "connect-s1", "dev-1"],
      ["disconnected", "disconnect-T", "Session ended"],
      ["connected", "connect-s1", "Laptop"],
    ]);
  });

  const lost = "The connection to the remote computer was lost";
  const ended = (session_id: string, reason: SessionEnd["reason"]) =>
    ({ last_session_end: { session_id, reason } }) as NetworkStatus;

  it.each([
    // hosted, how the native side says it ended, the user's own mark, the entry's text, toasted
    ["a viewed session whose host went silent", false, ended("s1", "lost"), false, lost, true],
    ["a viewed session the host ended", false, ended("s1", "remote"), false, "The remote computer ended the session", true],
    ["a viewed session this PC's user ended", false, ended("s1", "user"), false, "Session ended", false],
    ["a viewed session with no reason given", false, null, false, "Session ended", true],
    ["a viewed session while only an earlier end is known", false, ended("s0", "lost"), false, "Session ended", true],
    ["a viewed session the user ended with no reason given", false, null, true, "Session ended", false],
    ["a hosted session this PC's user ended", true, ended("s1", "user"), false, "Session ended", false],
    ["a hosted session with no reason given", true, null, false, "Session ended", false],
  ])("%s: one entry says so", (_name, isHost, end, byUser, message, toasted) => {
    useToastStore.setState({ toasts: [] });
    const stop = watchConnection();
    useDeviceStore.setState({ connection: connection("s1", "Laptop", isHost) });
    if (byUser) endingByUser(true);
    // The poll that finds the connection gone brings how it ended.
    useDeviceStore.setState({ connection: null, networkStatus: end });
    // A mark the end has spent does not make the next end the user's.
    useDeviceStore.setState({ connection: connection("s2", "Laptop", false), networkStatus: null });
    useDeviceStore.setState({ connection: null, networkStatus: ended("s2", "lost") });
    stop();
    expect(entries().slice(2)).toEqual([
      ["disconnected", "disconnect-T", message],
      ["connected", "connect-s1", "Laptop"],
    ]);
    expect(entries()[0]).toEqual(["disconnected", "disconnect-T", lost]);
    const toasts = useToastStore.getState().toasts.map((toast) => [toast.type, toast.message]);
    expect(toasts).toEqual([...(toasted ? [["warning", message]] : []), ["warning", lost]]);
  });

  it.each([
    ["en", "lost", "The connection to the remote computer was lost"],
    ["en", "remote", "The remote computer ended the session"],
    ["sq", "lost", "Lidhja me kompjuterin në distancë u humb"],
    ["sq", "remote", "Kompjuteri në distancë e mbylli sesionin"],
  ] as const)("tells a %s user the way a session ended (%s)", async (language, reason, message) => {
    await i18n.changeLanguage(language);
    try {
      useToastStore.setState({ toasts: [] });
      const stop = watchConnection();
      useDeviceStore.setState({ connection: connection("s1", "Laptop", false) });
      useDeviceStore.setState({ connection: null, networkStatus: ended("s1", reason) });
      stop();
      expect(entries()[0][2]).toBe(message);
      expect(useToastStore.getState().toasts.map((toast) => toast.message)).toEqual([message]);
    } finally {
      await i18n.changeLanguage("en");
    }
  });

  it("uses the connection id when there is no session id", () => {
    const stop = watchConnection();
    useDeviceStore.setState({ connection: { ...connection("x"), session_id: null } });
    stop();
    expect(entries()).toEqual([["connected", "connect-id-x", "Laptop"]]);
  });

  it("reports signalling lost only when leaving a Connected state", () => {
    const stop = watchConnection();
    const seq: SignalingState[] = ["Connected", "Connecting", "Disconnected", "Connecting", "Connected", "Connected", "Failed"];
    for (const s of seq) useDeviceStore.setState({ signalingState: s });
    useDeviceStore.setState({ signalingState: null });
    stop();
    expect(entries()).toEqual([
      ["error", "sig-T", "Connection failed"],
      ["error", "sig-T", "Connection failed"],
    ]);
  });

  it("the first signalling text seen adds nothing", () => {
    useDeviceStore.setState({ signalingState: "Connected" });
    const stop = watchConnection();
    useDeviceStore.setState({ signalingState: "Connecting" });
    stop();
    expect(entries()).toEqual([]);
  });
});
