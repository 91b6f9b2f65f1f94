import { m } from "motion/react";
import {
  Camera, Circle, Clipboard, FolderOpen, Keyboard, Maximize, MessageSquare, Minimize, Monitor, PhoneOff, Power,
  type LucideIcon,
} from "lucide-react";
import { useNavigate } from "react-router";
import { useTranslation } from "react-i18next";
import type { ConnectionInfo } from "../../lib/types";

function ToolbarButton({ icon: Icon, label, onClick, disabled, danger, active }: {
  icon: LucideIcon;
  label: string;
  onClick?: () => void;
  disabled?: boolean;
  danger?: boolean;
  active?: boolean;
}) {
  const { t } = useTranslation();
  const classes = ["session-toolbar-btn"];
  if (danger) classes.push("danger");
  if (active) classes.push("active");
  return (
    <button
      type="button"
      className={classes.join(" ")}
      aria-label={label}
      title={disabled ? `${label} — ${t("notAvailableYet")}` : label}
      disabled={disabled}
      onClick={disabled ? undefined : onClick}
    >
      <Icon size={15} />
      <span className="session-toolbar-label">{label}</span>
    </button>
  );
}

/** The bar over the remote screen: the peer, and the session's actions in groups. */
export function SessionToolbar({ connection, fullscreen, onToggleFullscreen, onDisconnect, onScreenshot, onCtrlAltDel }: {
  connection: ConnectionInfo;
  fullscreen: boolean;
  onToggleFullscreen: () => void;
  onDisconnect: () => void;
  onScreenshot: () => void;
  onCtrlAltDel: () => void;
}) {
  const { t } = useTranslation("remote");
  const navigate = useNavigate();
  const notYet = t("notAvailableYet", { ns: "common" });

  return (
    <m.div className="session-toolbar" initial={{ opacity: 0, y: -8 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.25 }}>
      <div className="session-toolbar-brand">
        <span className="session-toolbar-status" />
        <span className="session-toolbar-peer">
          <Monitor size={16} />
          <span className="session-toolbar-peer-name">{connection.peer_name}</span>
          <span className="session-toolbar-role">{connection.is_host ? t("hostMode") : t("viewerMode")}</span>
        </span>
      </div>
      <div className="session-toolbar-scroll">
        <div className="session-toolbar-group">
          <ToolbarButton
            icon={fullscreen ? Minimize : Maximize}
            label={fullscreen ? t("exitFullscreen") : t("fullscreen")}
            active={fullscreen}
            onClick={onToggleFullscreen}
          />
          <ToolbarButton icon={PhoneOff} label={t("disconnect")} danger onClick={onDisconnect} />
        </div>
        <div className="session-toolbar-group">
          <ToolbarButton icon={Clipboard} label={t("clipboard")} disabled />
          <ToolbarButton icon={MessageSquare} label={t("chat")} onClick={() => navigate("/chat")} />
          <ToolbarButton icon={FolderOpen} label={t("fileTransfer")} onClick={() => navigate("/transfers")} />
        </div>
        <div className="session-toolbar-group">
          <label className="session-monitor-select" title={`${t("monitorSelection")} — ${notYet}`}>
            <Monitor size={14} />
            <span className="session-toolbar-label">{t("monitorSelection")}</span>
            <select disabled value="0" aria-label={t("monitorSelection")}>
              <option value="0">{t("monitor", { index: 1 })}</option>
            </select>
          </label>
          <ToolbarButton icon={Camera} label={t("screenshot")} onClick={onScreenshot} />
          <ToolbarButton icon={Circle} label={t("recordSession")} disabled />
        </div>
        <div className="session-toolbar-group">
          <ToolbarButton icon={Power} label={t("restartRemotePc")} disabled />
          <ToolbarButton icon={Keyboard} label={t("ctrlAltDel")} onClick={onCtrlAltDel} />
        </div>
      </div>
    </m.div>
  );
}
