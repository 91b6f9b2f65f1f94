import { AnimatePresence, m } from "motion/react";
import {
  AlertCircle, Bell, Check, CheckCheck, Clipboard, Download, Link, Sparkles, Trash2, Unlink, X,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { dropdownMotion } from "../components/motion";
import { useClickOutside } from "../hooks/useClickOutside";
import { useNotificationStore, type AppNotification } from "./notificationStore";

const KIND_ICONS: Record<string, LucideIcon> = {
  connected: Link,
  disconnected: Unlink,
  error: AlertCircle,
  update_available: Sparkles,
  file_transfer: Download,
  clipboard: Clipboard,
};

export function badgeText(unread: number): string {
  return unread > 99 ? "99+" : String(unread);
}

/** Whole minutes, hours and days since the entry, as the list shows them. */
export function relativeAge(timestamp: number, now: number): { key: string; count?: number } {
  const minutes = Math.floor((now - timestamp) / 60000);
  if (minutes < 1) return { key: "timeNow" };
  if (minutes < 60) return { key: "timeMinutes", count: minutes };
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return { key: "timeHours", count: hours };
  return { key: "timeDays", count: Math.floor(hours / 24) };
}

function NotificationRow({ item, now }: { item: AppNotification; now: number }) {
  const { t } = useTranslation("notifications");
  const markRead = useNotificationStore((s) => s.markRead);
  const remove = useNotificationStore((s) => s.remove);
  // Entries of another kind can only come from altered storage; they get a plain bell.
  const Icon = KIND_ICONS[item.kind] ?? Bell;
  const age = relativeAge(item.timestamp, now);
  return (
    <div
      className={`notification-item${item.read ? "" : " unread"}`}
      role="button"
      tabIndex={0}
      onClick={() => markRead(item.id)}
      onKeyDown={(event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          markRead(item.id);
        }
      }}
    >
      <div className={`notification-icon ${item.kind}`}><Icon size={16} /></div>
      <div className="notification-content">
        <div className="notification-title">{item.title}</div>
        {item.message && <div className="notification-message">{item.message}</div>}
        <div className="notification-time">{t(age.key, { count: age.count })}</div>
      </div>
      <div className="notification-item-actions">
        {!item.read && (
          <button
            type="button"
            className="notification-item-btn"
            aria-label={t("markRead")}
            title={t("markRead")}
            onClick={(event) => {
              event.stopPropagation();
              markRead(item.id);
            }}
          >
            <Check size={14} />
          </button>
        )}
        <button
          type="button"
          className="notification-item-btn danger"
          aria-label={t("deleteNotification")}
          title={t("deleteNotification")}
          onClick={(event) => {
            event.stopPropagation();
            remove(item.id);
          }}
        >
          <Trash2 size={14} />
        </button>
      </div>
    </div>
  );
}

export function NotificationCenter() {
  const { t } = useTranslation("notifications");
  const items = useNotificationStore((s) => s.items);
  const markAllRead = useNotificationStore((s) => s.markAllRead);
  const clearAll = useNotificationStore((s) => s.clearAll);
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const panelId = useId();
  const unread = items.filter((item) => !item.read).length;

  useClickOutside(rootRef, () => setOpen(false), open);
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open]);

  const toggle = () => {
    if (!open) markAllRead();
    setOpen(!open);
  };
  const now = Date.now();

  return (
    <div className="notification-center-root" ref={rootRef}>
      <button
        type="button"
        className={`app-header-btn${open ? " active" : ""}`}
        aria-label={t("centerTitle")}
        title={t("centerTitle")}
        aria-haspopup="dialog"
        aria-expanded={open}
        aria-controls={panelId}
        onClick={toggle}
      >
        <Bell size={18} />
        {!open && unread > 0 && (
          <span className="notification-badge" aria-hidden="true">{badgeText(unread)}</span>
        )}
      </button>
      <AnimatePresence>
        {open && (
          <m.div
            id={panelId}
            className="notification-panel"
            role="dialog"
            aria-label={t("centerTitle")}
            {...dropdownMotion}
          >
            <div className="notification-panel-header">
              <span className="notification-panel-title">{t("centerTitle")}</span>
              {items.length > 0 && (
                <div className="notification-panel-actions">
                  <button type="button" className="notification-panel-action" onClick={markAllRead}>
                    <CheckCheck size={14} /> {t("markAllRead")}
                  </button>
                  <button type="button" className="notification-panel-action danger" onClick={clearAll}>
                    <X size={14} /> {t("clearAll")}
                  </button>
                </div>
              )}
            </div>
            <div className="notification-list">
              {items.length === 0 ? (
                <div className="notification-empty">{t("centerEmpty")}</div>
              ) : (
                items.map((item) => <NotificationRow key={`${item.id}-${item.timestamp}`} item={item} now={now} />)
              )}
            </div>
          </m.div>
        )}
      </AnimatePresence>
    </div>
  );
}
