import type { InputHTMLAttributes, ReactNode, SelectHTMLAttributes } from "react";

/** The id a labelled control gets when none is given: "Display name" -> "display-name". */
export function idFromLabel(label: string | undefined): string | undefined {
  return label ? label.toLowerCase().replace(/\s+/g, "-") : undefined;
}

export interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  label?: string;
  error?: string;
  hint?: string;
}

export function Input({ label, error, hint, className, id, ...rest }: InputProps) {
  const inputId = id ?? idFromLabel(label);
  return (
    <div className={`input-group${className ? ` ${className}` : ""}`}>
      {label && <label className="input-label" htmlFor={inputId}>{label}</label>}
      <input id={inputId} className={`input${error ? " input-error" : ""}`} {...rest} />
      {error && <span className="input-error-text">{error}</span>}
      {hint && !error && <span className="input-hint">{hint}</span>}
    </div>
  );
}

export interface SelectProps extends SelectHTMLAttributes<HTMLSelectElement> {
  label?: string;
  options: { value: string; label: string }[];
  error?: string;
}

export function Select({ label, options, error, className, id, ...rest }: SelectProps) {
  const selectId = id ?? idFromLabel(label);
  return (
    <div className={`input-group${className ? ` ${className}` : ""}`}>
      {label && <label className="input-label" htmlFor={selectId}>{label}</label>}
      <select id={selectId} className={`input select-input${error ? " input-error" : ""}`} {...rest}>
        {options.map((option) => (
          <option key={option.value} value={option.value}>{option.label}</option>
        ))}
      </select>
      {error && <span className="input-error-text">{error}</span>}
    </div>
  );
}

export interface SettingsRowProps {
  label: string;
  description?: string;
  htmlFor?: string;
  controlClassName?: string;
  children: ReactNode;
}

export function SettingsRow({ label, description, htmlFor, controlClassName, children }: SettingsRowProps) {
  return (
    <div className="settings-row">
      <div className="settings-row-label-wrap">
        {htmlFor ? (
          <label className="settings-row-label" htmlFor={htmlFor}>{label}</label>
        ) : (
          <span className="settings-row-label">{label}</span>
        )}
        {description && <span className="settings-row-description">{description}</span>}
      </div>
      <div className={`settings-row-control${controlClassName ? ` ${controlClassName}` : ""}`}>{children}</div>
    </div>
  );
}

export interface SwitchProps {
  id?: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  ariaLabel?: string;
}

export function Switch({ id, checked, onChange, disabled, ariaLabel }: SwitchProps) {
  return (
    <label className={`switch${disabled ? " switch-disabled" : ""}`}>
      <input
        id={id}
        type="checkbox"
        role="switch"
        className="switch-input"
        checked={checked}
        disabled={disabled}
        aria-label={ariaLabel}
        onChange={(event) => onChange(event.target.checked)}
      />
      <span className="switch-track" aria-hidden="true" />
    </label>
  );
}
