import { Download, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { FilterTabs, PageHeader, SearchBar } from "../components/Display";
import { errorText } from "../lib/errors";
import { formatStamp } from "../lib/format";
import { exportAuditLogs, getSessionLogs } from "../lib/commands";
import { downloadFile } from "../lib/download";
import { logCategories, logExportText, mergeLogs, visibleLogs, type LogEntry } from "../lib/logs";

export function Logs() {
  const { t } = useTranslation("logs");
  const [entries, setEntries] = useState<LogEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState("ALL");

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const [lines, events] = await Promise.all([getSessionLogs(), exportAuditLogs()]);
      setEntries(mergeLogs(lines, events));
    } catch (failure) {
      setError(errorText(failure));
      setEntries([]);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const visible = visibleLogs(entries, category, search);
  const options = logCategories(entries).map((value) => ({ value, label: value === "ALL" ? t("filterAllCategories") : value }));

  let body;
  if (error !== null) body = <div className="qx-empty-inline">{t("loadFailed", { message: error })}</div>;
  else if (visible.length === 0) body = <div className="qx-empty-inline">{loading ? t("loading") : `${t("emptyTitle")} — ${t("emptyMessage")}`}</div>;
  else {
    body = visible.map((entry) => (
      <div key={entry.id} className="log-line">
        <span className="log-time">{formatStamp(entry.timestamp)}</span> <span className="log-category">[{entry.category}]</span> {entry.message}
      </div>
    ));
  }

  return (
    <div className="page">
      <PageHeader
        title={t("title")}
        subtitle={t("subtitle")}
        actions={
          <>
            <Button size="sm" variant="secondary" disabled={visible.length === 0} onClick={() => downloadFile(logExportText(visible), "corvane-logs.txt", "text/plain")}>
              <Download size={14} />{t("exportLabel")}
            </Button>
            <Button size="sm" variant="secondary" disabled={loading} onClick={() => void load()}>
              <RefreshCw size={14} />{t("refreshLabel")}
            </Button>
          </>
        }
      />
      <div className="page-toolbar">
        <SearchBar value={search} onChange={setSearch} placeholder={t("searchPlaceholder")} />
        <FilterTabs options={options} value={category} onChange={setCategory} />
      </div>
      <div className="page-card">
        <div className="qx-log-block logs-block">{body}</div>
      </div>
    </div>
  );
}
