import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useTranslation } from "react-i18next";
import { render } from "../test/render";

async function load(stored: string | null, browser: string) {
  vi.resetModules();
  localStorage.clear();
  if (stored !== null) localStorage.setItem("corvane-language", stored);
  vi.spyOn(navigator, "language", "get").mockReturnValue(browser);
  const module = await import("./index");
  const i18n = module.initI18n();
  return { i18n, module };
}

afterEach(() => vi.restoreAllMocks());

describe("language choice at load", () => {
  it.each([
    [null, "sq-AL", "sq"],
    [null, "SQ", "sq"],
    [null, "alb", "sq"],
    [null, "de-DE", "en"],
    [null, "en-US", "en"],
    ["sq", "en-US", "sq"],
    ["en", "sq-AL", "en"],
    ["fr", "sq-AL", "sq"],
    ["fr", "de", "en"],
    ["\"sq\"", "de", "en"],
  ])("stored %j with browser %s starts in %s and stores it", async (stored, browser, expected) => {
    const { i18n } = await load(stored, browser);
    expect(i18n.language).toBe(expected);
    expect(localStorage.getItem("corvane-language")).toBe(expected);
    expect(document.documentElement.lang).toBe(expected);
  });
});

describe("lookups", () => {
  it("falls back to English, then to the key itself", async () => {
    const { i18n } = await load("sq", "sq");
    i18n.addResource("en", "common", "onlyInEnglish", "English only");
    expect(i18n.t("onlyInEnglish")).toBe("English only");
    expect(i18n.t("noSuchKeyAnywhere")).toBe("noSuchKeyAnywhere");
    expect(i18n.t("timeMinutes", { ns: "notifications", count: 5 })).toBe("5m më parë");
    await i18n.changeLanguage("en");
    expect(i18n.t("timeMinutes", { ns: "notifications", count: 5 })).toBe("5m ago");
  });

  it("leaves a placeholder without a value as it is", async () => {
    const { i18n } = await load("en", "en");
    expect(i18n.t("signalingLabel", { ns: "sidebar" })).toBe("Signaling: {{state}}");
  });

  it("shows markup in a value as characters, never as elements", async () => {
    const { i18n } = await load("en", "en");
    const { LanguageProvider } = await import("./LanguageProvider");
    function Label() {
      const { t } = useTranslation("sidebar");
      return <span>{t("signalingLabel", { state: "<img src=x onerror=alert(1)>" })}</span>;
    }
    const { container, unmount } = await render(<LanguageProvider><Label /></LanguageProvider>);
    expect(container.textContent).toBe("Signaling: <img src=x onerror=alert(1)>");
    expect(container.querySelector("img")).toBeNull();
    unmount();
    void i18n;
  });
});

describe("changing the language", () => {
  it("stores every change, whichever path made it, and re-renders the texts", async () => {
    const { i18n } = await load("en", "en");
    const { LanguageProvider } = await import("./LanguageProvider");
    const { LanguageSwitcher } = await import("./LanguageSwitcher");
    const { container, unmount } = await render(<LanguageProvider><LanguageSwitcher /></LanguageProvider>);
    const buttons = () => Array.from(container.querySelectorAll<HTMLButtonElement>(".lang-switcher-btn"));
    expect(buttons().map((b) => b.getAttribute("aria-pressed"))).toEqual(["true", "false"]);

    await act(async () => buttons()[1].click());
    expect(localStorage.getItem("corvane-language")).toBe("sq");
    expect(document.documentElement.lang).toBe("sq");
    expect(buttons().map((b) => b.getAttribute("aria-label"))).toEqual(["Kalo në anglisht", "Kalo në shqip"]);
    expect(buttons()[1].classList.contains("active")).toBe(true);

    // A change made directly on the translation layer is stored too.
    await act(async () => void (await i18n.changeLanguage("en-GB")));
    expect(localStorage.getItem("corvane-language")).toBe("en");
    unmount();
  });
});
