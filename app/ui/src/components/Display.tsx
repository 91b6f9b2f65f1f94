import { m } from "motion/react";
import { AlertCircle, RefreshCw, Search, type LucideIcon } from "lucide-react";
import type { CSSProperties, ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "./Button";

export function Badge({ variant = "neutral", children }: { variant?: "neutral" | "success" | "info"; children: ReactNode }) {
  return <span className={`badge badge-${variant}`}>{children}</span>;
}

export function Card({ title, className, style, children }: { title?: ReactNode; className?: string; style?: CSSProperties; children?: ReactNode }) {
  return (
    <div className={`card${className ? ` ${className}` : ""}`} style={style}>
      {title && <h3 className="card-title">{title}</h3>}
      {children}
    </div>
  );
}

export function PageHeader({ title, subtitle, actions }: { title: ReactNode; subtitle?: ReactNode; actions?: ReactNode }) {
  return (
    <m.div className="page-header" initial={{ opacity: 0, y: -8 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.3 }}>
      <div>
        <h1 className="page-header-title">{title}</h1>
        {subtitle && <p className="page-header-subtitle">{subtitle}</p>}
      </div>
      {actions && <div className="page-header-actions">{actions}</div>}
    </m.div>
  );
}

const SPINNER_PX = { sm: 16, md: 24, lg: 40 } as const;

export function Spinner({ size = "md", label }: { size?: "sm" | "md" | "lg"; label?: string }) {
  const { t } = useTranslation();
  const px = SPINNER_PX[size];
  return (
    <div className="spinner-wrapper" role="status" aria-label={label ?? t("loading")}>
      <svg className="spinner" width={px} height={px} viewBox="0 0 24 24" fill="none">
        <circle className="spinner-track" cx="12" cy="12" r="10" stroke="currentColor" strokeWidth="3" strokeLinecap="round" strokeDasharray="31.4 31.4" />
      </svg>
      {label && <span className="spinner-label">{label}</span>}
    </div>
  );
}

export function ErrorState({ title, message, onRetry }: { title?: string; message?: ReactNode; onRetry?: () => void }) {
  const { t } = useTranslation();
  return (
    <m.div className="error-state" initial={{ opacity: 0, scale: 0.97 }} animate={{ opacity: 1, scale: 1 }} transition={{ duration: 0.25 }}>
      <div className="error-state-icon"><AlertCircle size={40} /></div>
      <h3 className="error-state-title">{title ?? t("errorTitle")}</h3>
      {message && <p className="error-state-message">{message}</p>}
      {onRetry && (
        <Button variant="secondary" onClick={onRetry} style={{ marginTop: 16 }}>
          <RefreshCw size={14} />
          {t("tryAgain")}
        </Button>
      )}
    </m.div>
  );
}

export interface EmptyStateProps {
  icon: LucideIcon;
  title: ReactNode;
  description?: ReactNode;
  actionLabel?: string;
  onAction?: () => void;
}

export function EmptyState({ icon: Icon, title, description, actionLabel, onAction }: EmptyStateProps) {
  return (
    <m.div className="empty-state" initial={{ opacity: 0, y: 12 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.3 }}>
      <div className="empty-state-icon"><Icon size={40} /></div>
      <h3 className="empty-state-title">{title}</h3>
      {description && <p className="empty-state-description">{description}</p>}
      {actionLabel && onAction && (
        <Button onClick={onAction} style={{ marginTop: 16 }}>{actionLabel}</Button>
      )}
    </m.div>
  );
}

export interface AsyncContentProps<T> {
  loading: boolean;
  error: string | null;
  data: T | null;
  onRetry: () => void;
  loadingLabel?: string;
  nullable?: boolean;
  children: (data: T) => ReactNode;
}

export function AsyncContent<T>({ loading, error, data, onRetry, loadingLabel, nullable = false, children }: AsyncContentProps<T>) {
  const { t } = useTranslation();
  if (loading) {
    return (
      <div className="async-loading">
        <Spinner size="lg" label={loadingLabel ?? t("loading")} />
      </div>
    );
  }
  if (error) return <ErrorState message={error} onRetry={onRetry} />;
  if (data === null && !nullable) return null;
  return <>{children(data as T)}</>;
}

export function SearchBar({ value, onChange, placeholder, className }: { value: string; onChange: (value: string) => void; placeholder?: string; className?: string }) {
  const { t } = useTranslation();
  const text = placeholder ?? t("search");
  return (
    <div className={`qx-search-bar${className ? ` ${className}` : ""}`}>
      <Search size={16} />
      <input type="search" value={value} placeholder={text} aria-label={text} onChange={(event) => onChange(event.target.value)} />
    </div>
  );
}

export interface Column<T> {
  key: string;
  header: ReactNode;
  width?: number | string;
  render: (row: T) => ReactNode;
}

export function DataTable<T>({ columns, data, onRowClick, rowKey, emptyMessage }: {
  columns: Column<T>[];
  data: T[];
  onRowClick?: (row: T) => void;
  rowKey: (row: T) => string;
  emptyMessage?: string;
}) {
  const { t } = useTranslation();
  if (data.length === 0) return <div className="qx-empty-inline">{emptyMessage ?? t("emptyDefault")}</div>;
  return (
    <div className="qx-table-wrap">
      <table className="qx-table">
        <thead>
          <tr>
            {columns.map((column) => (
              <th key={column.key} style={column.width !== undefined ? { width: column.width } : undefined}>{column.header}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {data.map((row) => (
            <tr key={rowKey(row)} className={onRowClick ? "clickable" : undefined} onClick={onRowClick ? () => onRowClick(row) : undefined}>
              {columns.map((column) => <td key={column.key}>{column.render(row)}</td>)}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function FilterTabs<V extends string>({ options, value, onChange }: { options: { value: V; label: string }[]; value: V; onChange: (value: V) => void }) {
  return (
    <div className="qx-filter-tabs" role="tablist">
      {options.map((option) => {
        const active = option.value === value;
        return (
          <button key={option.value} type="button" role="tab" aria-selected={active} className={`qx-filter-tab${active ? " active" : ""}`} onClick={() => onChange(option.value)}>
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

export function ProgressBar({ value, label }: { value: number; label?: string }) {
  const width = Math.min(100, Math.max(0, value));
  return (
    <div>
      {label && <div style={{ fontSize: 12, color: "var(--qx-text-secondary)", marginBottom: 4 }}>{label}</div>}
      <div className="qx-progress" role="progressbar" aria-valuenow={value} aria-valuemin={0} aria-valuemax={100}>
        <div className="qx-progress-fill" style={{ width: `${width}%` }} />
      </div>
    </div>
  );
}
