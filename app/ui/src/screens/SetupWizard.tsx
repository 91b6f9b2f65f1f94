import { AnimatePresence, m } from "motion/react";
import { Check, Globe, Laptop, Lock, Monitor, Moon, Sparkles, Sun, type LucideIcon } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { Input } from "../components/Form";
import type { Language } from "../i18n";
import { LANGUAGES, useLanguage } from "../i18n/useLanguage";
import { getConfig, getLocalDevice, setConnectionPassword, setDeviceName, updateConfig } from "../lib/commands";
import type { AppConfig, Device } from "../lib/types";
import { useTheme } from "../theme/ThemeProvider";
import type { Theme } from "../theme/theme";
import "./mainRoad.css";

export const STEPS = ["welcome", "language", "theme", "device", "password", "finish"] as const;
export type Step = (typeof STEPS)[number];

const STEP_ICONS: Record<Step, LucideIcon> = {
  welcome: Sparkles, language: Globe, theme: Monitor, device: Laptop, password: Lock, finish: Check,
};
const STEP_LABELS: Record<Step, string> = {
  welcome: "stepWelcome", language: "stepLanguage", theme: "stepTheme",
  device: "stepDevice", password: "stepPassword", finish: "stepFinish",
};
const THEMES: { value: Theme; icon: LucideIcon; key: string }[] = [
  { value: "dark", icon: Moon, key: "themeDark" },
  { value: "light", icon: Sun, key: "themeLight" },
  { value: "system", icon: Monitor, key: "themeSystem" },
];

export const MIN_PASSWORD = 6;

/** Whether the main button may leave this step. */
export function stepAllows(step: Step, name: string, password: string, confirmation: string): boolean {
  if (step === "device") return name.trim() !== "";
  if (step === "password") return password.length >= MIN_PASSWORD && password === confirmation;
  return true;
}

/** The configuration as read, with what the wizard decides written over it. */
export function completedConfig(config: AppConfig, language: Language, theme: Theme): AppConfig {
  return {
    ...config,
    general: { ...config.general, language, theme, setup_complete: true, show_notifications: true },
    security: { ...config.security, require_password: true },
  };
}

function OptionGroup<V extends string>({ label, current, options, onPick }: {
  label: string;
  current: V;
  options: { value: V; label: string; icon: ReactNode }[];
  onPick: (value: V) => void;
}) {
  return (
    <div className="wizard-options" role="group" aria-label={label}>
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          className={`wizard-option${current === option.value ? " active" : ""}`}
          onClick={() => onPick(option.value)}
        >
          {option.icon}
          {option.label}
          {current === option.value && <Check size={16} />}
        </button>
      ))}
    </div>
  );
}

export function SetupWizard({ onComplete }: { onComplete: () => Promise<void> | void }) {
  const { t } = useTranslation("wizard");
  const { language, setLanguage } = useLanguage();
  const { theme, setTheme } = useTheme();
  const [index, setIndex] = useState(0);
  const [device, setDevice] = useState<Device | null>(null);
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    getLocalDevice()
      .then((local) => {
        if (!live || !local) return;
        setDevice(local);
        setName(local.name || local.hostname || "");
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);

  const step = STEPS[index];
  const last = index === STEPS.length - 1;

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await setLanguage(language);
      setTheme(theme);
      await setDeviceName(name.trim());
      await setConnectionPassword(password);
      const config = await getConfig();
      await updateConfig(completedConfig(config, language, theme));
      await onComplete();
    } catch {
      setError(t("saveFailed"));
    } finally {
      setSaving(false);
    }
  };

  const next = () => {
    setError(null);
    if (last) void save();
    else setIndex((i) => Math.min(i + 1, STEPS.length - 1));
  };

  const Icon = STEP_ICONS[step];

  return (
    <div className="wizard-overlay" role="dialog" aria-modal="true" aria-labelledby="wizard-title">
      <m.div
        className="wizard-card"
        initial={{ opacity: 0, scale: 0.96, y: 12 }}
        animate={{ opacity: 1, scale: 1, y: 0 }}
        transition={{ duration: 0.25 }}
      >
        <div className="wizard-header">
          <div className="wizard-brand">QX</div>
          <h1 className="wizard-title" id="wizard-title">{t("title")}</h1>
          <p className="wizard-subtitle">{t("subtitle")}</p>
        </div>
        <div className="wizard-steps" aria-hidden="true">
          {STEPS.map((s, i) => (
            <span key={s} className={`wizard-step-dot${i === index ? " active" : ""}${i < index ? " done" : ""}`}>
              {t(STEP_LABELS[s])}
            </span>
          ))}
        </div>
        <AnimatePresence mode="wait" initial={false}>
          <m.div
            key={step}
            className="wizard-body"
            initial={{ opacity: 0, x: 16 }}
            animate={{ opacity: 1, x: 0 }}
            exit={{ opacity: 0, x: -16 }}
            transition={{ duration: 0.2 }}
          >
            <Icon size={32} className="wizard-step-icon" />
            <h2 className="wizard-step-title">{t(`${step}Title`)}</h2>
            <p className="wizard-step-message">{t(`${step}Message`)}</p>
            {step === "language" && (
              <OptionGroup
                label={t("languageTitle")}
                current={language}
                options={LANGUAGES.map((o) => ({ value: o.code, label: t(o.nameKey, { ns: "common" }), icon: <span aria-hidden="true">{o.flag}</span> }))}
                onPick={setLanguage}
              />
            )}
            {step === "theme" && (
              <OptionGroup
                label={t("themeTitle")}
                current={theme}
                options={THEMES.map((o) => ({ value: o.value, label: t(o.key, { ns: "common" }), icon: <o.icon size={16} /> }))}
                onPick={setTheme}
              />
            )}
            {step === "device" && (
              <div className="wizard-fields">
                <Input
                  autoFocus
                  id="wizard-device-name"
                  label={t("deviceNameLabel")}
                  placeholder={t("deviceNamePlaceholder")}
                  value={name}
                  onChange={(event) => setName(event.target.value)}
                />
              </div>
            )}
            {step === "password" && (
              <div className="wizard-fields">
                <Input
                  autoFocus
                  id="wizard-password"
                  type="password"
                  autoComplete="off"
                  label={t("passwordLabel")}
                  placeholder={t("passwordPlaceholder")}
                  value={password}
                  onChange={(event) => setPassword(event.target.value)}
                />
                <Input
                  id="wizard-password-confirm"
                  type="password"
                  autoComplete="off"
                  label={t("passwordConfirmLabel")}
                  placeholder={t("passwordPlaceholder")}
                  value={confirmation}
                  onChange={(event) => setConfirmation(event.target.value)}
                />
              </div>
            )}
            {step === "finish" && (
              <div className="wizard-finish-summary">
                <div className="wizard-finish-row">
                  <span>{t("finishRemoteId")}</span>
                  <strong>{device?.address || "·········"}</strong>
                </div>
                <div className="wizard-finish-row">
                  <span>{t("finishDeviceName")}</span>
                  <strong>{name.trim()}</strong>
                </div>
              </div>
            )}
            {error && <p className="wizard-error">{error}</p>}
          </m.div>
        </AnimatePresence>
        <div className="wizard-footer">
          <Button variant="secondary" disabled={index === 0 || saving} onClick={() => setIndex((i) => Math.max(i - 1, 0))}>
            {t("back")}
          </Button>
          <div className="wizard-footer-actions">
            <Button disabled={saving || !stepAllows(step, name, password, confirmation)} onClick={next}>
              {saving ? t("saving") : last ? t("finish") : t("next")}
            </Button>
          </div>
        </div>
      </m.div>
    </div>
  );
}
