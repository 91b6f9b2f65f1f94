import { useCallback } from "react";
import { useTranslation } from "react-i18next";
import { normalizeLanguage, rememberLanguage, type Language } from "./index";

export const LANGUAGES: { code: Language; flag: string; nameKey: string; ariaKey: string }[] = [
  { code: "en", flag: "🇺🇸", nameKey: "languageEnglish", ariaKey: "languageEnglishAria" },
  { code: "sq", flag: "🇦🇱", nameKey: "languageAlbanian", ariaKey: "languageAlbanianAria" },
];

export function useLanguage() {
  const { i18n } = useTranslation();
  const language = normalizeLanguage(i18n.language);
  const setLanguage = useCallback(
    (code: Language) => {
      void i18n.changeLanguage(code);
      rememberLanguage(code);
    },
    [i18n],
  );
  return { language, setLanguage };
}
