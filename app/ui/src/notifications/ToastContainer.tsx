import { AnimatePresence, m } from "motion/react";
import { AlertTriangle, CheckCircle, Info, X, XCircle } from "lucide-react";
import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { useToastStore, type Toast } from "./toastStore";

const ICONS = { success: CheckCircle, error: XCircle, warning: AlertTriangle, info: Info };

function ToastItem({ toast }: { toast: Toast }) {
  const { t } = useTranslation();
  const remove = useToastStore((s) => s.remove);
  useEffect(() => {
    const timer = setTimeout(() => remove(toast.id), toast.duration);
    return () => clearTimeout(timer);
  }, [toast.id, toast.duration, remove]);
  const Icon = ICONS[toast.type];
  return (
    <m.div
      layout
      className={`toast toast-${toast.type}`}
      initial={{ opacity: 0, x: 80, scale: 0.95 }}
      animate={{ opacity: 1, x: 0, scale: 1 }}
      exit={{ opacity: 0, x: 80, scale: 0.95 }}
      transition={{ duration: 0.25 }}
    >
      <span className="toast-icon"><Icon size={18} /></span>
      <div className="toast-content">
        <div className="toast-title">{toast.title}</div>
        {toast.message && <div className="toast-message">{toast.message}</div>}
      </div>
      <button type="button" className="toast-close" aria-label={t("dismiss")} onClick={() => remove(toast.id)}>
        <X size={14} />
      </button>
    </m.div>
  );
}

export function ToastContainer() {
  const toasts = useToastStore((s) => s.toasts);
  return (
    <div className="toast-container" aria-live="polite">
      <AnimatePresence mode="popLayout">
        {toasts.map((toast) => <ToastItem key={toast.id} toast={toast} />)}
      </AnimatePresence>
    </div>
  );
}
