import { Check } from "lucide-react";
import { useTranslation } from "react-i18next";
import { LANGUAGES, useLanguage } from "./useLanguage";

export function LanguageSwitcher() {
  const { t } = useTranslation();
  const { language, setLanguage } = useLanguage();
  return (
    <div className="lang-switcher" role="group" aria-label={t("languageSelection")}>
      {LANGUAGES.map((entry) => {
        const active = entry.code === language;
        return (
          <button
            key={entry.code}
            type="button"
            className={`lang-switcher-btn${active ? " active" : ""}`}
            aria-label={t(entry.ariaKey)}
            aria-pressed={active}
            title={t(entry.nameKey)}
            onClick={() => setLanguage(entry.code)}
          >
            <span className="lang-switcher-flag" aria-hidden="true">{entry.flag}</span>
            <span className="lang-switcher-label">{t(entry.nameKey)}</span>
            {active && (
              <span className="lang-switcher-check">
                <Check size={12} strokeWidth={3} />
              </span>
            )}
          </button>
        );
      })}
    </div>
  );
}
