import { Settings } from "lucide-react";
import { useNavigate } from "react-router";
import { useTranslation } from "react-i18next";
import { LanguageSwitcher } from "../i18n/LanguageSwitcher";
import { NotificationCenter } from "../notifications/NotificationCenter";
import { ProfileMenu } from "./ProfileMenu";

export function AppHeader() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <header className="app-header">
      <div className="app-header-spacer" />
      <div className="app-header-actions">
        <LanguageSwitcher />
        <NotificationCenter />
        <button
          type="button"
          className="app-header-btn"
          aria-label={t("settings")}
          title={t("settings")}
          onClick={() => navigate("/settings")}
        >
          <Settings size={18} />
        </button>
        <ProfileMenu />
      </div>
    </header>
  );
}
