import { describe, expect, it } from "vitest";
import type { AppConfig } from "../lib/types";
import { serverOnline, stateLabel } from "../lib/signaling";
import { chooseFavorites, durationText, filterFavorites } from "./dashboard/dashboardData";
import { completedConfig, stepAllows } from "./SetupWizard";

const entry = (id: string, name: string, address: string, is_favorite = false) => ({ id, name, address, is_favorite });

describe("dashboard helpers", () => {
  it.each([[3725, "1h 2m"], [3600, "1h 0m"], [125, "2m"], [42, "42s"], [0, "0s"]])("%i seconds read %s", (s, text) => {
    expect(durationText(s)).toBe(text);
  });

  it("favourites are the starred entries, else the first four", () => {
    const book = [1, 2, 3, 4, 5].map((i) => entry(`e${i}`, `PC ${i}`, `10000000${i}`));
    expect(chooseFavorites(book).map((e) => e.id)).toEqual(["e1", "e2", "e3", "e4"]);
    book[4].is_favorite = true;
    expect(chooseFavorites(book).map((e) => e.id)).toEqual(["e5"]);
    expect(chooseFavorites([])).toEqual([]);
  });

  it("searches names without case and addresses by any part", () => {
    const list = [entry("a", "Office laptop", "481516234"), entry("b", "Home", "999888777")];
    expect(filterFavorites(list, "  OFFICE ").map((e) => e.id)).toEqual(["a"]);
    expect(filterFavorites(list, "8887").map((e) => e.id)).toEqual(["b"]);
    expect(filterFavorites(list, "")).toHaveLength(2);
    expect(filterFavorites(list, "nothing")).toEqual([]);
  });

  it("the server counts as online when registered and connected, or when the LAN serves", () => {
    const base = { signaling_state: "Connected", registered: true, lan_online: false } as never;
    expect(serverOnline(null)).toBe(false);
    expect(serverOnline(base)).toBe(true);
    expect(serverOnline({ ...(base as object), signaling_state: "Disconnected" } as never)).toBe(false);
    expect(serverOnline({ ...(base as object), registered: false, lan_online: true } as never)).toBe(true);
    expect(stateLabel("Disconnected")).toBe("Disconnected");
    expect(stateLabel("LanReady")).toBe("Lan Ready");
  });
});

describe("wizard rules", () => {
  it.each([
    ["device", "   ", "", "", false],
    ["device", " Desk ", "", "", true],
    ["password", "", "12345", "12345", false],
    ["password", "", "123456", "123457", false],
    ["password", "", "123456", "123456", true],
    ["password", "", " 1234 ", " 1234 ", true],
    ["password", "", " 1234 ", "1234", false],
    ["welcome", "", "", "", true],
  ] as const)("%s with name %j and password %j/%j passes: %s", (step, name, password, confirmation, allowed) => {
    expect(stepAllows(step, name, password, confirmation)).toBe(allowed);
  });

  it("the saved configuration keeps every other key as read", () => {
    // Short sections and a key the page does not know, kept as they came.
    const read = {
      general: { setup_complete: false, theme: "system", language: "en", show_notifications: false, start_minimized: true },
      network: { signaling_url: "wss://x" }, security: { require_password: false, unattended_password_hash: "$argon2id$..." },
      display: {}, audio: {}, notifications: {}, updates: {},
    } as unknown as AppConfig;
    const saved = completedConfig(read, "sq", "dark");
    expect(saved.general).toEqual({
      setup_complete: true, theme: "dark", language: "sq", show_notifications: true, start_minimized: true,
    });
    expect(saved.security).toEqual({ require_password: true, unattended_password_hash: "$argon2id$..." });
    expect(saved.network).toBe(read.network);
    expect(read.general.setup_complete).toBe(false);
  });
});
