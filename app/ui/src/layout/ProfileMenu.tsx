import { AnimatePresence, m } from "motion/react";
import { Check, Globe, Info, LogOut, Monitor, Moon, Palette, Power, Sun, User } from "lucide-react";
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { Modal } from "../components/Modal";
import { dropdownMotion } from "../components/motion";
import { useClickOutside } from "../hooks/useClickOutside";
import { LANGUAGES, useLanguage } from "../i18n/useLanguage";
import { logoutUser } from "../lib/commands";
import { endingByUser } from "../notifications/connectionWatcher";
import { closeWindow } from "../notifications/system";
import { useToast } from "../notifications/toastStore";
import { useDeviceStore } from "../stores/deviceStore";
import { useTheme } from "../theme/ThemeProvider";
import type { Theme } from "../theme/theme";

const THEMES: { value: Theme; key: string; icon: typeof Moon }[] = [
  { value: "dark", key: "themeDark", icon: Moon },
  { value: "light", key: "themeLight", icon: Sun },
  { value: "system", key: "themeSystem", icon: Monitor },
];

interface Option { key: string; icon: ReactNode; label: string; active: boolean; choose: () => void }

/** A heading and a row of radio items; choosing one leaves the menu open. */
function OptionGroup({ icon, title, options }: { icon: ReactNode; title: string; options: Option[] }) {
  return (
    <div className="profile-menu-section">
      <div className="profile-menu-group-title">{icon}{title}</div>
      <div className="profile-menu-options">
        {options.map((option) => (
          <button
            key={option.key}
            type="button"
            role="menuitemradio"
            aria-checked={option.active}
            className={`profile-menu-option${option.active ? " active" : ""}`}
            onClick={option.choose}
          >
            {option.icon}
            <span>{option.label}</span>
            {option.active && (
              <span className="profile-menu-option-check" aria-hidden="true">
                <Check size={10} strokeWidth={3} />
              </span>
            )}
          </button>
        ))}
      </div>
    </div>
  );
}

export function ProfileMenu() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const toast = useToast();
  const device = useDeviceStore((s) => s.device);
  const loadDevice = useDeviceStore((s) => s.loadDevice);
  const refreshConnection = useDeviceStore((s) => s.refreshConnection);
  const { language, setLanguage } = useLanguage();
  const { theme, setTheme } = useTheme();
  const [open, setOpen] = useState(false);
  const [logoutOpen, setLogoutOpen] = useState(false);
  const [exitOpen, setExitOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const menuId = useId();

  useClickOutside(rootRef, () => setOpen(false), open && !logoutOpen && !exitOpen);

  useEffect(() => {
    if (!open && !logoutOpen && !exitOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      if (exitOpen) setExitOpen(false);
      else if (logoutOpen) setLogoutOpen(false);
      else setOpen(false);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open, logoutOpen, exitOpen]);

  const toggle = () => {
    if (!open && !device) void loadDevice();
    setOpen(!open);
  };

  const confirmLogout = async () => {
    setLogoutOpen(false);
    setOpen(false);
    try {
      endingByUser(true);
      await logoutUser();
      await refreshConnection();
      toast.success(t("logoutSuccessTitle"), t("logoutSuccessMessage"));
      navigate("/");
    } catch {
      toast.error(t("failedTitle"), t("logoutFailedMessage"));
    } finally {
      // Spent by the connection's end, if there was one to end.
      endingByUser(false);
    }
  };

  const confirmExit = () => {
    setExitOpen(false);
    setOpen(false);
    void closeWindow();
  };

  return (
    <div className="profile-menu-root" ref={rootRef}>
      <button
        type="button"
        className={`app-header-btn app-header-btn-profile${open ? " active" : ""}`}
        aria-label={t("profileMenuOpen")}
        title={t("profile")}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={menuId}
        onClick={toggle}
      >
        <User size={18} />
      </button>
      <AnimatePresence>
        {open && (
          <m.div
            id={menuId}
            className="profile-menu-dropdown"
            role="menu"
            aria-label={t("profileMenu")}
            {...dropdownMotion}
          >
            <div className="profile-menu-section">
              <div className="profile-menu-profile">
                <div className="profile-menu-avatar"><User size={22} /></div>
                <div className="profile-menu-info">
                  <div className="profile-menu-title">{t("myProfile")}</div>
                  <div className="profile-menu-meta">
                    <div className="profile-menu-meta-row">
                      <span className="profile-menu-meta-label">{t("remoteIdLabel")}</span>
                      <span className="profile-menu-meta-value mono">{device?.address || "·········"}</span>
                    </div>
                    <div className="profile-menu-meta-row">
                      <span className="profile-menu-meta-label">{t("computerNameLabel")}</span>
                      <span className="profile-menu-meta-value">{device?.hostname || device?.name || t("unknown")}</span>
                    </div>
                  </div>
                </div>
              </div>
            </div>
            <div className="profile-menu-divider" />
            <OptionGroup
              icon={<Globe size={14} />}
              title={t("languageSelection")}
              options={LANGUAGES.map((entry) => ({
                key: entry.code,
                icon: <span aria-hidden="true">{entry.flag}</span>,
                label: t(entry.nameKey),
                active: entry.code === language,
                choose: () => setLanguage(entry.code),
              }))}
            />
            <div className="profile-menu-divider" />
            <OptionGroup
              icon={<Palette size={14} />}
              title={t("appearance")}
              options={THEMES.map((entry) => ({
                key: entry.value,
                icon: <entry.icon size={14} />,
                label: t(entry.key),
                active: entry.value === theme,
                choose: () => setTheme(entry.value),
              }))}
            />
            <div className="profile-menu-divider" />
            <div className="profile-menu-section">
              <button type="button" role="menuitem" className="profile-menu-item" onClick={() => { setOpen(false); navigate("/about"); }}>
                <Info className="profile-menu-item-icon" size={18} />{t("aboutCorvane")}
              </button>
              <button type="button" role="menuitem" className="profile-menu-item" onClick={() => { setOpen(false); setLogoutOpen(true); }}>
                <LogOut className="profile-menu-item-icon" size={18} />{t("logout")}
              </button>
              <button type="button" role="menuitem" className="profile-menu-item danger" onClick={() => { setOpen(false); setExitOpen(true); }}>
                <Power className="profile-menu-item-icon" size={18} />{t("exitApplication")}
              </button>
            </div>
          </m.div>
        )}
      </AnimatePresence>
      <Modal
        open={logoutOpen}
        onClose={() => setLogoutOpen(false)}
        title={t("logoutConfirmTitle")}
        footer={
          <>
            <Button variant="secondary" onClick={() => setLogoutOpen(false)}>{t("cancel")}</Button>
            <Button onClick={() => void confirmLogout()}>{t("logoutButton")}</Button>
          </>
        }
      >
        <p>{t("logoutConfirmMessage")}</p>
      </Modal>
      <Modal
        open={exitOpen}
        onClose={() => setExitOpen(false)}
        title={t("exitConfirmTitle")}
        footer={
          <>
            <Button variant="secondary" onClick={() => setExitOpen(false)}>{t("cancel")}</Button>
            <Button variant="danger" onClick={confirmExit}>{t("exitButton")}</Button>
          </>
        }
      >
        <p>{t("exitConfirmMessage")}</p>
      </Modal>
    </div>
  );
}
