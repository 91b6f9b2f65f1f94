import { RefreshCw } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { AsyncContent, Badge, PageHeader } from "../components/Display";
import { useAsyncData } from "../hooks/useAsyncData";
import { errorText } from "../lib/errors";
import { checkForUpdates, getAppInfo } from "../lib/commands";
import { useToast } from "../notifications/toastStore";

const TECH = ["tls", "e2e", "webrtc", "quic", "gtk", "react"];

export function About() {
  const { t } = useTranslation("about");
  const toast = useToast();
  const info = useAsyncData(getAppInfo, []);

  const check = async () => {
    try {
      const version = await checkForUpdates();
      if (typeof version === "string" && version !== "") toast.info(t("updateAvailableTitle"), version);
      else toast.success(t("upToDateTitle"), t("upToDateMessage"));
    } catch (failure) {
      toast.error(t("checkFailedTitle"), errorText(failure));
    }
  };

  return (
    <div className="page">
      <PageHeader title={t("title")} subtitle={t("subtitle")} />
      <AsyncContent loading={info.loading} error={info.error} data={info.data} onRetry={() => void info.refetch().catch(() => undefined)} loadingLabel={t("loading", { ns: "common" })}>
        {(app) => (
          <>
            <div className="page-card page-card-glass about-card">
              <div className="about-badge" aria-hidden="true">QX</div>
              <h2 className="about-name">{app.name}</h2>
              <div className="about-version">{t("versionBuilt", { version: app.version, date: app.build_date })}</div>
              <div className="about-badges">
                <Badge variant="info">{app.lifecycle_state}</Badge>
                <Badge variant="success">{t("communityLicense")}</Badge>
              </div>
              <p className="about-description">{t("description")}</p>
              <Button variant="secondary" onClick={() => void check()}><RefreshCw size={14} />{t("checkUpdates")}</Button>
            </div>
            <div className="page-card">
              <h3 className="qx-section-title">{t("technology", { ns: "common" })}</h3>
              <div className="about-tags">
                {TECH.map((key) => <span key={key} className="qx-tag primary">{t(`techStack.${key}`)}</span>)}
              </div>
            </div>
          </>
        )}
      </AsyncContent>
    </div>
  );
}
