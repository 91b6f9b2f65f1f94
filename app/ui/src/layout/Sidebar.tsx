import {
  BookUser, FolderUp, HardDrive, History, House, Info, MessageSquare, Monitor, Moon, ScrollText,
  Shield, Sun, X, ArrowDownToLine, type LucideIcon,
} from "lucide-react";
import { NavLink } from "react-router";
import { useTranslation } from "react-i18next";
import { useDeviceStore } from "../stores/deviceStore";
import { useTheme } from "../theme/ThemeProvider";
import { serverOnline, signalingRegistered, stateLabel } from "../lib/signaling";
import type { NetworkStatus } from "../lib/types";

interface Entry { path: string; key: string; icon: LucideIcon }

export const WORKSPACE_ENTRIES: Entry[] = [
  { path: "/", key: "home", icon: House },
  { path: "/connect", key: "remoteSession", icon: Monitor },
  { path: "/transfers", key: "fileTransfer", icon: FolderUp },
  { path: "/address-book", key: "addressBook", icon: BookUser },
  { path: "/history", key: "history", icon: History },
  { path: "/chat", key: "chat", icon: MessageSquare },
];

export const SYSTEM_ENTRIES: Entry[] = [
  { path: "/devices", key: "devices", icon: HardDrive },
  { path: "/security", key: "security", icon: Shield },
  { path: "/updates", key: "updates", icon: ArrowDownToLine },
  { path: "/logs", key: "logs", icon: ScrollText },
  { path: "/about", key: "about", icon: Info },
];

export function signalingMetaKey(status: NetworkStatus): string {
  if (signalingRegistered(status)) return "registered";
  if (status.lan_online) return "lanReady";
  return "notRegistered";
}

interface SidebarProps {
  narrow: boolean;
  open: boolean;
  onClose: () => void;
}

export function Sidebar({ narrow, open, onClose }: SidebarProps) {
  const { t } = useTranslation("sidebar");
  const signalingState = useDeviceStore((s) => s.signalingState);
  const networkStatus = useDeviceStore((s) => s.networkStatus);
  const device = useDeviceStore((s) => s.device);
  const { theme, resolvedTheme, setTheme } = useTheme();

  const toggleTheme = () => {
    if (theme === "system") setTheme(resolvedTheme === "dark" ? "light" : "dark");
    else setTheme(theme === "dark" ? "light" : "dark");
  };

  const link = (entry: Entry) => (
    <NavLink
      key={entry.path}
      to={entry.path}
      end={entry.path === "/"}
      className={({ isActive }) => `sidebar-link${isActive ? " active" : ""}`}
      onClick={onClose}
    >
      <entry.icon size={18} strokeWidth={2} />
      <span>{t(entry.key)}</span>
    </NavLink>
  );

  const classes = ["sidebar"];
  if (narrow) classes.push("sidebar-mobile");
  if (narrow && open) classes.push("open");

  return (
    <aside className={classes.join(" ")}>
      <div className="sidebar-logo">
        <div className="sidebar-logo-icon">
          <img src="/corvane-mark.svg" width={26} height={26} alt="" />
        </div>
        <span className="sidebar-logo-text">{t("appName", { ns: "common" })}</span>
        {narrow && (
          <button type="button" className="sidebar-close" aria-label={t("closeMenu")} onClick={onClose}>
            <X size={20} />
          </button>
        )}
      </div>
      <nav className="sidebar-nav">
        <div className="sidebar-section-label">{t("workspace")}</div>
        {WORKSPACE_ENTRIES.map(link)}
        <div className="sidebar-section-label">{t("system")}</div>
        {SYSTEM_ENTRIES.map(link)}
      </nav>
      <div className="sidebar-footer">
        {signalingState && (
          <div className="sidebar-signaling" title={t("signalingStatus")}>
            <span className={`signaling-dot${serverOnline(networkStatus) ? " online" : ""}`} />
            <span>{t("signalingLabel", { state: stateLabel(signalingState) })}</span>
            {networkStatus && (
              <span className="sidebar-signaling-meta">{t(signalingMetaKey(networkStatus))}</span>
            )}
          </div>
        )}
        {device && (
          <div className="sidebar-device-id">
            {t("yourId", { ns: "common" })}
            <span>{device.address}</span>
          </div>
        )}
        <button type="button" className="sidebar-link sidebar-theme-btn" onClick={toggleTheme}>
          {resolvedTheme === "dark" ? <Sun size={18} /> : <Moon size={18} />}
          <span>{resolvedTheme === "dark" ? t("lightMode") : t("darkMode")}</span>
        </button>
      </div>
    </aside>
  );
}
