import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { AsyncContent, PageHeader } from "../components/Display";
import { Input, Select, SettingsRow, Switch } from "../components/Form";
import { useAsyncData } from "../hooks/useAsyncData";
import { errorText } from "../lib/errors";
import { getConfig, setConnectionPassword, updateConfig } from "../lib/commands";
import { replacedSignalingPart, signalingUrlProblem } from "../lib/signaling";
import { parseFps, withKey, withPreset, withSwitch, type Section, type SwitchKey } from "../lib/settings";
import type { AppConfig } from "../lib/types";
import { useToast } from "../notifications/toastStore";
import { isTheme } from "../theme/theme";
import { useTheme } from "../theme/ThemeProvider";

export function Settings() {
  const { t } = useTranslation("settings");
  const toast = useToast();
  const { setTheme, syncThemeFromConfig } = useTheme();
  const loaded = useAsyncData(getConfig, []);
  const [copy, setCopy] = useState<AppConfig | null>(null);
  const [password, setPassword] = useState("");
  const [saving, setSaving] = useState(false);
  // The field's own text, so that clearing it to type a new figure does not snap to the default.
  const [fpsText, setFpsText] = useState<string | null>(null);
  const synced = useRef<AppConfig | null>(null);

  useEffect(() => {
    const config = loaded.data;
    if (!config || synced.current === config) return;
    synced.current = config;
    // A reload after an error never replaces edits already made.
    setCopy((current) => current ?? config);
    if (typeof config.general.theme === "string" && config.general.theme !== "") syncThemeFromConfig(config.general.theme);
  }, [loaded.data, syncThemeFromConfig]);

  const shown = copy ?? loaded.data;
  const edit = <S extends Section, K extends keyof AppConfig[S]>(section: S, key: K, value: AppConfig[S][K]) =>
    setCopy((c) => (c ? withKey(c, section, key, value) : c));
  const common = (key: string) => t(key, { ns: "common" });

  const signalingUrl = String(shown?.network.signaling_url ?? "");
  const urlProblem = signalingUrlProblem(signalingUrl);
  const urlProblemText = urlProblem ? t(urlProblem, { part: replacedSignalingPart(signalingUrl) }) : undefined;

  const save = async () => {
    if (!copy || saving) return;
    if (urlProblem) {
      toast.error(t("saveFailedTitle"), urlProblemText);
      return;
    }
    setSaving(true);
    if (isTheme(copy.general.theme)) setTheme(copy.general.theme);
    try {
      await updateConfig(copy);
      toast.success(t("savedTitle"), t("savedMessage"));
    } catch (failure) {
      toast.error(t("saveFailedTitle"), errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  const setPasswordNow = async () => {
    if (password === "") return;
    try {
      await setConnectionPassword(password);
      setPassword("");
      toast.success(t("passwordUpdated"));
    } catch (failure) {
      toast.error(t("passwordUpdateFailed"), errorText(failure));
    }
  };

  const toggle = <S extends Section>(section: S, key: SwitchKey<S>, label: string, aria: string) => (
    <SettingsRow label={t(label)} controlClassName="settings-row-control--switch">
      <Switch ariaLabel={t(aria)} checked={shown?.[section][key] === true} onChange={(on) => setCopy((c) => (c ? withSwitch(c, section, key, on) : c))} />
    </SettingsRow>
  );

  return (
    <div className="page settings-page">
      <PageHeader
        title={t("title")}
        subtitle={t("subtitle")}
        actions={<Button onClick={() => void save()} disabled={saving || !copy}>{saving ? common("saving") : common("saveChanges")}</Button>}
      />
      <AsyncContent loading={loaded.loading && !shown} error={shown ? null : loaded.error} data={shown} onRetry={() => void loaded.refetch().catch(() => undefined)} loadingLabel={common("loadingSettings")}>
        {(config) => (
          <div className="settings-sections">
            <div className="settings-card page-card">
              <h3 className="qx-section-title">{t("general")}</h3>
              <div className="settings-list">
                <SettingsRow label={t("theme")} htmlFor="settings-theme">
                  <Select
                    id="settings-theme"
                    aria-label={t("themeAria")}
                    value={String(config.general.theme ?? "system")}
                    options={[{ value: "system", label: common("themeSystem") }, { value: "light", label: common("themeLight") }, { value: "dark", label: common("themeDark") }]}
                    onChange={(event) => {
                      const value = event.target.value;
                      edit("general", "theme", value);
                      if (isTheme(value)) setTheme(value);
                    }}
                  />
                </SettingsRow>
                {toggle("general", "auto_launch", "autoLaunch", "autoLaunchAria")}
                {/* Closing the window quits and the tray icon has no menu yet, so the stored value is shown nowhere. */}
                <SettingsRow label={t("minimizeTray")} description={common("notAvailableYet")} controlClassName="settings-row-control--switch">
                  <Switch ariaLabel={t("minimizeTrayAria")} checked={false} disabled onChange={() => undefined} />
                </SettingsRow>
              </div>
            </div>
            <div className="settings-card page-card">
              <h3 className="qx-section-title">{t("displayStreaming")}</h3>
              <div className="settings-list">
                <SettingsRow label={t("targetFps")} htmlFor="settings-fps">
                  <input
                    id="settings-fps"
                    className="input"
                    type="number"
                    min={1}
                    max={60}
                    aria-label={t("targetFpsAria")}
                    value={fpsText ?? String(config.display.target_fps ?? "")}
                    onChange={(event) => {
                      setFpsText(event.target.value);
                      edit("display", "target_fps", parseFps(event.target.value));
                    }}
                    onBlur={() => setFpsText(null)}
                  />
                </SettingsRow>
                <SettingsRow label={t("qualityPreset")} htmlFor="settings-preset">
                  <Select
                    id="settings-preset"
                    aria-label={t("qualityPresetAria")}
                    value={String(config.display.quality_preset ?? "high")}
                    options={["low", "balanced", "high", "ultra"].map((value) => ({ value, label: common(`quality${value[0].toUpperCase()}${value.slice(1)}`) }))}
                    onChange={(event) => {
                      const preset = event.target.value;
                      setFpsText(null);
                      setCopy((c) => (c ? withPreset(c, preset) : c));
                    }}
                  />
                </SettingsRow>
                {toggle("display", "adaptive_bitrate", "adaptiveBitrate", "adaptiveBitrateAria")}
              </div>
            </div>
            <div className="settings-card page-card">
              <h3 className="qx-section-title">{t("securitySection")}</h3>
              <div className="settings-list">
                <SettingsRow label={t("connectionPassword")} htmlFor="settings-password" controlClassName="settings-row-control--wide">
                  <div className="settings-inline-actions">
                    <input id="settings-password" type="password" autoComplete="off" className="input" aria-label={t("passwordAria")} placeholder={t("passwordPlaceholder")} value={password} onChange={(event) => setPassword(event.target.value)} />
                    <Button size="sm" onClick={() => void setPasswordNow()}>{common("set")}</Button>
                  </div>
                </SettingsRow>
                {toggle("security", "require_password", "requirePassword", "requirePasswordAria")}
                {toggle("security", "unattended_access", "unattendedAccess", "unattendedAccessAria")}
                <SettingsRow label={t("e2eEncryption")}>
                  <span className="settings-fact">{t("encryptionFact", { ns: "security" })}</span>
                </SettingsRow>
              </div>
            </div>
            <div className="settings-card page-card">
              <h3 className="qx-section-title">{t("network")}</h3>
              <div className="settings-list">
                <SettingsRow label={t("signalingServer")} htmlFor="settings-signaling" controlClassName="settings-row-control--wide">
                  <Input
                    id="settings-signaling"
                    aria-label={t("signalingServerAria")}
                    value={signalingUrl}
                    error={urlProblemText}
                    onChange={(event) => edit("network", "signaling_url", event.target.value)}
                  />
                </SettingsRow>
                {toggle("network", "auto_reconnect", "autoReconnect", "autoReconnectAria")}
                {toggle("network", "wake_on_lan", "wakeOnLan", "wakeOnLanAria")}
              </div>
            </div>
          </div>
        )}
      </AsyncContent>
    </div>
  );
}
