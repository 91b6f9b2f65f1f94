import i18n from "i18next";
import { initReactI18next } from "react-i18next";
import en from "./en.json";
import sq from "./sq.json";

export type Language = "en" | "sq";

export const LANGUAGE_KEY = "corvane-language";

export const NAMESPACES = [
  "common", "dashboard", "settings", "sidebar", "history", "remote", "fileTransfer",
  "chat", "security", "updates", "logs", "about", "notifications", "wizard",
] as const;

/** A stored choice wins; otherwise the browser's language decides. */
export function chooseLanguage(stored: string | null, browserLanguage: string | undefined): Language {
  if (stored === "en" || stored === "sq") return stored;
  const browser = (browserLanguage ?? "").toLowerCase();
  return browser.startsWith("sq") || browser === "alb" ? "sq" : "en";
}

export function normalizeLanguage(code: string | undefined): Language {
  return code?.startsWith("sq") ? "sq" : "en";
}

export function rememberLanguage(code: Language): void {
  try {
    localStorage.setItem(LANGUAGE_KEY, code);
  } catch {
    // Storage may be unavailable; the choice then lasts for this page only.
  }
  document.documentElement.lang = code;
}

function storedLanguage(): string | null {
  try {
    return localStorage.getItem(LANGUAGE_KEY);
  } catch {
    return null;
  }
}

export function initI18n(): typeof i18n {
  const language = chooseLanguage(storedLanguage(), navigator.language);
  rememberLanguage(language);
  if (!i18n.isInitialized) {
    i18n.use(initReactI18next).init({
      resources: { en, sq },
      lng: language,
      fallbackLng: "en",
      ns: [...NAMESPACES],
      defaultNS: "common",
      initAsync: false,
      // Values reach the page as text nodes, never as markup, so escaping here would only
      // show entities to the user.
      interpolation: { escapeValue: false },
      returnNull: false,
    });
  } else {
    void i18n.changeLanguage(language);
  }
  return i18n;
}

export default i18n;
