import { Ban, FileKey, KeyRound, Lock, ScrollText, Shield } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { AsyncContent, PageHeader } from "../components/Display";
import { SettingsRow, Switch } from "../components/Form";
import { useInstantConfig } from "../hooks/useInstantConfig";
import { errorText } from "../lib/errors";
import { createInvitation, exportAuditLogs, setConnectionPassword } from "../lib/commands";
import { formatDateTime } from "../lib/format";
import { auditMessage, securityLog } from "../lib/logs";
import { withKey, type SwitchKey } from "../lib/settings";
import type { AuditEvent, SecurityConfig } from "../lib/types";
import { useToast } from "../notifications/toastStore";

export function Security() {
  const { t } = useTranslation("security");
  const toast = useToast();
  const config = useInstantConfig(
    () => toast.success(t("savedTitle"), t("savedMessage")),
    (text) => toast.error(t("saveFailedTitle"), text),
  );
  const [password, setPassword] = useState("");
  const [otp, setOtp] = useState("");
  const [log, setLog] = useState<AuditEvent[]>([]);

  useEffect(() => {
    let live = true;
    exportAuditLogs()
      .then((events) => live && setLog(securityLog(events)))
      .catch((failure) => console.warn("security log unavailable:", errorText(failure)));
    return () => {
      live = false;
    };
  }, []);

  const setPermanent = async () => {
    if (password === "") return;
    try {
      await setConnectionPassword(password);
      setPassword("");
      toast.success(t("passwordSetTitle"), t("passwordSetMessage"));
    } catch (failure) {
      toast.error(t("passwordSetFailedTitle"), errorText(failure));
    }
  };

  const generate = async () => {
    let code: string;
    try {
      code = (await createInvitation()).otp;
    } catch (failure) {
      toast.error(t("otpFailedTitle"), errorText(failure));
      return;
    }
    setOtp(code);
    try {
      await navigator.clipboard.writeText(code);
      toast.success(t("otpGeneratedTitle"), t("otpGeneratedMessage"));
    } catch {
      toast.warning(t("otpGeneratedTitle"), t("copyFailed", { ns: "common" }));
    }
  };

  const { loaded, shown } = config;
  const security: Partial<SecurityConfig> = shown?.security ?? {};
  const unattended = security.unattended_access === true;
  const toggle = (key: SwitchKey<"security">, value: boolean) => void config.change((c) => withKey(c, "security", key, value));

  return (
    <div className="page">
      <PageHeader title={t("title")} subtitle={t("subtitle")} />
      <AsyncContent loading={loaded.loading && !shown} error={loaded.error} data={shown} onRetry={() => void loaded.refetch().catch(() => undefined)} loadingLabel={t("loading", { ns: "common" })}>
        {() => (
          <>
            <div className="page-card page-card-glass">
              <h3 className="qx-section-title"><Shield size={16} />{t("authentication")}</h3>
              <div className="settings-list">
                <SettingsRow label={t("permanentPassword")} htmlFor="security-password" controlClassName="settings-row-control--wide">
                  <div className="settings-inline-actions">
                    <input id="security-password" type="password" autoComplete="off" className="input" placeholder={t("passwordPlaceholder")} value={password} onChange={(event) => setPassword(event.target.value)} />
                    <Button size="sm" onClick={() => void setPermanent()}>{t("set", { ns: "common" })}</Button>
                  </div>
                </SettingsRow>
                <SettingsRow label={t("oneTimePassword")} htmlFor="security-otp" controlClassName="settings-row-control--wide">
                  <div className="settings-inline-actions">
                    <input id="security-otp" className="input mono" autoComplete="off" readOnly placeholder={t("otpPlaceholder")} value={otp} />
                    <Button size="sm" variant="secondary" onClick={() => void generate()}><KeyRound size={14} />{t("generateOtp")}</Button>
                  </div>
                </SettingsRow>
              </div>
            </div>
            <div className="page-card">
              <h3 className="qx-section-title"><Lock size={16} />{t("connectionPermissions")}</h3>
              <div className="settings-list">
                <SettingsRow label={t("requirePassword")} controlClassName="settings-row-control--switch">
                  <Switch ariaLabel={t("requirePassword")} checked={security.require_password === true} onChange={(on) => toggle("require_password", on)} />
                </SettingsRow>
                <SettingsRow label={t("unattendedAccess")} controlClassName="settings-row-control--switch">
                  <Switch ariaLabel={t("unattendedAccess")} checked={unattended} onChange={(on) => toggle("unattended_access", on)} />
                </SettingsRow>
                <SettingsRow label={t("sessionApproval")} controlClassName="settings-row-control--switch">
                  <Switch ariaLabel={t("sessionApproval")} checked={!unattended} onChange={(on) => toggle("unattended_access", !on)} />
                </SettingsRow>
                <SettingsRow label={t("e2eEncryption")}>
                  <span className="settings-fact">{t("encryptionFact")}</span>
                </SettingsRow>
              </div>
            </div>
            <div className="page-card">
              <h3 className="qx-section-title"><Ban size={16} />{t("accessListsTitle")}</h3>
              <p className="qx-empty-inline"><strong>{t("notAvailableYet", { ns: "common" })}.</strong> {t("accessListsUnavailable")}</p>
            </div>
            <div className="page-grid-2">
              <div className="page-card">
                <h3 className="qx-section-title"><FileKey size={16} />{t("encryptionStatus")}</h3>
                <p style={{ fontSize: 14 }}>{t("encryptionFact")}</p>
              </div>
              <div className="page-card">
                <h3 className="qx-section-title"><ScrollText size={16} />{t("securityLogsTitle")}</h3>
                {log.length === 0 ? <p className="qx-empty-inline">{t("noSecurityEvents")}</p> : (
                  <div className="qx-log-block security-log">
                    {log.map((event, i) => (
                      <div key={i}>{formatDateTime(event.timestamp)} [{event.category}] {auditMessage(event)}</div>
                    ))}
                  </div>
                )}
              </div>
            </div>
          </>
        )}
      </AsyncContent>
    </div>
  );
}
