import { create } from "zustand";

export type ToastType = "success" | "error" | "warning" | "info";

export interface Toast {
  id: string;
  type: ToastType;
  title: string;
  message?: string;
  duration: number;
}

interface ToastState {
  toasts: Toast[];
  add: (type: ToastType, title: string, message?: string, duration?: number) => string;
  remove: (id: string) => void;
}

export const DEFAULT_TOAST_MS = 4000;
let counter = 0;

export const useToastStore = create<ToastState>((set) => ({
  toasts: [],
  add: (type, title, message, duration = DEFAULT_TOAST_MS) => {
    const id = `toast-${++counter}`;
    set((s) => ({ toasts: [...s.toasts, { id, type, title, message, duration }] }));
    return id;
  },
  remove: (id) => set((s) => ({ toasts: s.toasts.filter((toast) => toast.id !== id) })),
}));

export interface ToastFunctions {
  success: (title: string, message?: string) => string;
  error: (title: string, message?: string) => string;
  warning: (title: string, message?: string) => string;
  info: (title: string, message?: string) => string;
}

const toastFunctions: ToastFunctions = {
  success: (title, message) => useToastStore.getState().add("success", title, message),
  error: (title, message) => useToastStore.getState().add("error", title, message),
  warning: (title, message) => useToastStore.getState().add("warning", title, message),
  info: (title, message) => useToastStore.getState().add("info", title, message),
};

export function useToast(): ToastFunctions {
  return toastFunctions;
}
