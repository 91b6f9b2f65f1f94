import { Download, RefreshCw } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { AsyncContent, PageHeader } from "../components/Display";
import { SettingsRow, Switch } from "../components/Form";
import { useAsyncData } from "../hooks/useAsyncData";
import { useInstantConfig } from "../hooks/useInstantConfig";
import { errorText } from "../lib/errors";
import { checkForUpdates, getAppInfo } from "../lib/commands";
import { withKey } from "../lib/settings";
import { useNotificationStore } from "../notifications/notificationStore";
import { useToast } from "../notifications/toastStore";

const AUTO_KEYS = [["auto_check", "autoCheck"], ["auto_download", "autoDownload"], ["auto_install", "autoInstall"]] as const;

export function Updates() {
  const { t } = useTranslation("updates");
  const toast = useToast();
  const info = useAsyncData(getAppInfo, []);
  const config = useInstantConfig(() => undefined, (text) => toast.error(t("saveFailedTitle"), text));
  const [busy, setBusy] = useState(false);
  const [checked, setChecked] = useState(false);
  const [latest, setLatest] = useState<string | null>(null);

  const check = async () => {
    setBusy(true);
    try {
      const version = await checkForUpdates();
      if (typeof version === "string" && version !== "") {
        setLatest(version);
        setChecked(true);
        toast.info(t("checkUpdateTitle"), version);
        useNotificationStore.getState().add("update_available", t("updateAvailable", { ns: "notifications" }), version);
      } else {
        setLatest(null);
        setChecked(true);
        toast.success(t("checkSuccessTitle"), t("checkSuccessMessage"));
      }
    } catch (failure) {
      toast.error(t("checkFailedTitle"), errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const updates = config.shown?.updates;
  return (
    <div className="page">
      <PageHeader
        title={t("title")}
        subtitle={t("subtitle")}
        actions={<Button size="sm" onClick={() => void check()} disabled={busy}><RefreshCw size={14} />{busy ? t("checking") : t("checkUpdates")}</Button>}
      />
      <AsyncContent loading={info.loading} error={info.error} data={info.data} onRetry={() => void info.refetch().catch(() => undefined)} loadingLabel={t("loading", { ns: "common" })}>
        {(app) => (
          <>
            <div className="page-grid-2">
              <div className="page-card page-card-glass">
                <h3 className="qx-section-title">{t("currentVersion")}</h3>
                <div className="version-figure">{app.version}</div>
                <div className="version-note">{t("builtLabel", { date: app.build_date })}</div>
              </div>
              <div className="page-card page-card-glass">
                <h3 className="qx-section-title">{t("latestVersion")}</h3>
                <div className="version-figure">{latest ?? (checked ? app.version : "—")}</div>
                <div className="version-note">{!checked ? t("notChecked") : latest ? t("updateAvailable") : t("upToDate")}</div>
              </div>
            </div>
            <div className="page-card">
              <h3 className="qx-section-title">{t("downloadUpdate")}</h3>
              <p className="qx-empty-inline">{t("downloadUnavailable")}</p>
              <span title={t("notAvailableYet", { ns: "common" })}>
                <Button size="sm" variant="secondary" disabled><Download size={14} />{t("downloadUpdate")}</Button>
              </span>
            </div>
            {updates && (
              <div className="page-card">
                <h3 className="qx-section-title">{t("autoUpdate")}</h3>
                <div className="settings-list">
                  {AUTO_KEYS.map(([key, label]) => (
                    <SettingsRow key={key} label={t(label)} controlClassName="settings-row-control--switch">
                      <Switch ariaLabel={t(label)} checked={updates[key] === true} onChange={(on) => void config.change((c) => withKey(c, "updates", key, on))} />
                    </SettingsRow>
                  ))}
                </div>
              </div>
            )}
          </>
        )}
      </AsyncContent>
    </div>
  );
}
