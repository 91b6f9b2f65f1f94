import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "../test/render";
import { ThemeProvider, useTheme } from "./ThemeProvider";

function mockSystemDark(dark: boolean) {
  const listeners = new Set<(e: { matches: boolean }) => void>();
  const state = { dark };
  vi.stubGlobal("matchMedia", (query: string) => ({
    get matches() { return query.includes("dark") ? state.dark : false; },
    media: query,
    addEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.delete(l),
  }));
  return {
    listeners,
    set(value: boolean) {
      state.dark = value;
      for (const l of [...listeners]) l({ matches: value });
    },
  };
}

let current: ReturnType<typeof useTheme>;
function Probe() {
  current = useTheme();
  return null;
}

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe("theme", () => {
  it("useTheme outside its provider throws", async () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await expect(render(<Probe />)).rejects.toThrow("useTheme must be used within ThemeProvider");
    spy.mockRestore();
  });

  it.each([
    [null, false, "system", "light"],
    [null, true, "system", "dark"],
    ["blue", true, "system", "dark"],
    ["light", true, "light", "light"],
    ["dark", false, "dark", "dark"],
  ])("stored %j with a dark system %s gives %s, shown %s", async (stored, dark, theme, resolved) => {
    mockSystemDark(dark);
    if (stored !== null) localStorage.setItem("corvane-theme", stored);
    const { unmount } = await render(<ThemeProvider><Probe /></ThemeProvider>);
    expect(current.theme).toBe(theme);
    expect(document.documentElement.getAttribute("data-theme")).toBe(resolved);
    expect(localStorage.getItem("corvane-theme")).toBe(theme);
    unmount();
  });

  it("follows the system only while the theme is system", async () => {
    const system = mockSystemDark(false);
    const { unmount } = await render(<ThemeProvider><Probe /></ThemeProvider>);
    act(() => system.set(true));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    await act(async () => current.setTheme("light"));
    expect(system.listeners.size).toBe(0);
    act(() => system.set(false));
    act(() => system.set(true));
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    unmount();
  });

  it("adopts a configured theme only when it is one of the three", async () => {
    mockSystemDark(false);
    const { unmount } = await render(<ThemeProvider><Probe /></ThemeProvider>);
    await act(async () => current.syncThemeFromConfig("blue"));
    expect(current.theme).toBe("system");
    await act(async () => current.syncThemeFromConfig("dark"));
    expect(current.theme).toBe("dark");
    expect(localStorage.getItem("corvane-theme")).toBe("dark");
    unmount();
  });
});
