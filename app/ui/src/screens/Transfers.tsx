import { HardDrive } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { PageHeader, SearchBar } from "../components/Display";

function Panel({ title }: { title: string }) {
  const { t } = useTranslation("fileTransfer");
  return (
    <div className="transfer-panel">
      <div className="transfer-panel-header">
        <div className="transfer-panel-title"><HardDrive size={16} />{title}</div>
        <div className="transfer-panel-tools" />
      </div>
      <div className="transfer-path" />
      {/* Nothing to search yet: the text stays empty. */}
      <SearchBar value="" onChange={() => undefined} placeholder={t("searchFiles")} />
      <div className="transfer-list" />
    </div>
  );
}

export function Transfers() {
  const { t } = useTranslation("fileTransfer");
  const unavailable = t("notAvailableYet", { ns: "common" });
  return (
    <div className="page transfer-page">
      <PageHeader title={t("title")} subtitle={t("subtitle")} />
      <div className="page-card page-card-glass" role="status">
        <strong>{t("previewTitle")}</strong>
        <p className="transfer-preview-text">{t("previewMessage")}</p>
      </div>
      <div className="transfer-toolbar page-card page-card-glass">
        <div className="page-toolbar-left">
          <span title={unavailable}><Button size="sm" disabled>{t("upload")}</Button></span>
          <span title={unavailable}><Button size="sm" variant="secondary" disabled>{t("download")}</Button></span>
        </div>
      </div>
      <div className="transfer-panels">
        <Panel title={t("localComputer")} />
        <Panel title={t("remoteComputer")} />
      </div>
      <div className="page-card">
        <h3 className="qx-section-title">{t("transferQueue")}</h3>
        <div className="qx-empty-inline">{t("queueEmpty")}</div>
      </div>
    </div>
  );
}
