import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";

export type NotificationKind =
  | "connected" | "disconnected" | "error" | "update_available" | "file_transfer" | "clipboard";

export interface AppNotification {
  id: string;
  kind: NotificationKind;
  title: string;
  message?: string;
  timestamp: number;
  read: boolean;
}

interface NotificationState {
  items: AppNotification[];
  add: (kind: NotificationKind, title: string, message?: string, id?: string) => string;
  markRead: (id: string) => void;
  markAllRead: () => void;
  remove: (id: string) => void;
  clearAll: () => void;
}

export const NOTIFICATIONS_KEY = "corvane-notifications";
export const MAX_NOTIFICATIONS = 100;
let counter = 0;

export const useNotificationStore = create<NotificationState>()(
  persist(
    (set) => ({
      items: [],
      add: (kind, title, message, id) => {
        const timestamp = Date.now();
        const entry: AppNotification = {
          id: id ?? `notif-${++counter}-${timestamp}`,
          kind,
          title,
          message,
          timestamp,
          read: false,
        };
        set((s) => ({ items: [entry, ...s.items].slice(0, MAX_NOTIFICATIONS) }));
        return entry.id;
      },
      markRead: (id) =>
        set((s) => ({ items: s.items.map((n) => (n.id === id && !n.read ? { ...n, read: true } : n)) })),
      markAllRead: () =>
        set((s) => ({ items: s.items.map((n) => (n.read ? n : { ...n, read: true })) })),
      remove: (id) => set((s) => ({ items: s.items.filter((n) => n.id !== id) })),
      clearAll: () => set({ items: [] }),
    }),
    {
      name: NOTIFICATIONS_KEY,
      version: 0,
      storage: createJSONStorage(() => localStorage),
      partialize: (s) => ({ items: s.items }),
      // A list written by another format version is dropped rather than guessed at.
      migrate: () => ({ items: [] }),
    },
  ),
);

export const addNotification = (kind: NotificationKind, title: string, message?: string, id?: string) =>
  useNotificationStore.getState().add(kind, title, message, id);
