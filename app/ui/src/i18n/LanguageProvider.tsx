import { useEffect, type ReactNode } from "react";
import { I18nextProvider } from "react-i18next";
import i18n, { normalizeLanguage, rememberLanguage } from "./index";

/** Stores every change of language, whichever path made it. */
export function LanguageProvider({ children }: { children: ReactNode }) {
  useEffect(() => {
    const onChange = (code: string) => rememberLanguage(normalizeLanguage(code));
    i18n.on("languageChanged", onChange);
    return () => i18n.off("languageChanged", onChange);
  }, []);
  return <I18nextProvider i18n={i18n}>{children}</I18nextProvider>;
}
