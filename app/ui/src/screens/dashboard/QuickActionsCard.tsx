import {
  Clipboard, FolderOpen, MessageSquare, Power, Settings, Share2, Wifi, Zap, type LucideIcon,
} from "lucide-react";
import { useNavigate } from "react-router";
import { useTranslation } from "react-i18next";
import { startScreenCapture } from "../../lib/commands";
import { errorText } from "../../lib/errors";
import { useToast } from "../../notifications/toastStore";
import { DashboardCard } from "./DashboardCard";

/** Shortcuts; the ones without an action yet are shown disabled. */
export function QuickActionsCard() {
  const { t } = useTranslation("dashboard");
  const toast = useToast();
  const navigate = useNavigate();
  const notYet = t("notAvailableYet", { ns: "common" });

  const shareScreen = async () => {
    try {
      await startScreenCapture();
      toast.success(t("screenSharingTitle"), t("captureStarted"));
      navigate("/connect");
    } catch (failure) {
      toast.error(t("shareFailedTitle"), errorText(failure));
    }
  };

  const actions: { icon: LucideIcon; key: string; onClick?: () => void }[] = [
    { icon: Share2, key: "share", onClick: () => void shareScreen() },
    { icon: FolderOpen, key: "transfer", onClick: () => navigate("/transfers") },
    { icon: MessageSquare, key: "chat", onClick: () => navigate("/chat") },
    { icon: Clipboard, key: "clipboard" },
    { icon: Wifi, key: "wol" },
    { icon: Settings, key: "settings", onClick: () => navigate("/settings") },
    { icon: Power, key: "restart" },
  ];

  return (
    <DashboardCard icon={Zap} title={t("quickActions")}>
      <div className="dashboard-actions-grid">
        {actions.map(({ icon: Icon, key, onClick }) => (
          <button
            key={key}
            type="button"
            className="dashboard-action-btn"
            disabled={!onClick}
            title={onClick ? undefined : notYet}
            onClick={onClick}
          >
            <Icon size={18} />
            <span>{t(`actions.${key}`)}</span>
          </button>
        ))}
      </div>
    </DashboardCard>
  );
}
