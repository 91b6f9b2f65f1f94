import { Download, History as HistoryIcon, Trash2 } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { AsyncContent, Badge, DataTable, EmptyState, FilterTabs, PageHeader, SearchBar, type Column } from "../components/Display";
import { useAsyncData } from "../hooks/useAsyncData";
import { useConnect } from "../hooks/useConnect";
import { listConnectionHistory } from "../lib/commands";
import { downloadCsv } from "../lib/download";
import { historyCells, historyMatches, isActive, type StatusFilter, type TypeFilter } from "../lib/history";
import type { HistoryRow } from "../lib/types";
import { useToast } from "../notifications/toastStore";

export function History() {
  const { t } = useTranslation("history");
  const toast = useToast();
  const history = useAsyncData(() => listConnectionHistory(100), []);
  const [search, setSearch] = useState("");
  const [status, setStatus] = useState<StatusFilter>("ALL");
  const [type, setType] = useState<TypeFilter>("ALL");

  const common = (key: string) => t(key, { ns: "common" });
  const labels = { active: common("active"), ended: common("ended"), incoming: common("incoming"), outgoing: common("outgoing") };
  const headers = [common("device"), t("remoteId"), common("date"), common("duration"), common("status"), common("type")];
  const visible = (history.data ?? []).filter((row) => historyMatches(row, status, type, search));

  const { connect } = useConnect({ successTitle: t("reconnectSuccess"), failureTitle: t("failedTitle"), open: true });
  const reconnect = (row: HistoryRow) => connect({ address: row.remote_address, name: row.remote_name });

  const exportCsv = () => {
    downloadCsv("corvane-history.csv", headers, visible.map((row) => historyCells(row, labels)));
    toast.success(t("exportSuccess"), t("exportHistoryMessage"));
  };

  const columns: Column<HistoryRow>[] = [
    { key: "device", header: headers[0], render: (row) => historyCells(row, labels)[0] },
    { key: "remote", header: headers[1], render: (row) => <span className="mono strong">{row.remote_address}</span> },
    { key: "date", header: headers[2], render: (row) => historyCells(row, labels)[2] },
    { key: "duration", header: headers[3], render: (row) => historyCells(row, labels)[3] },
    { key: "status", header: headers[4], render: (row) => <Badge variant={isActive(row) ? "success" : "neutral"}>{historyCells(row, labels)[4]}</Badge> },
    { key: "type", header: headers[5], render: (row) => historyCells(row, labels)[5] },
    {
      key: "actions",
      header: "",
      render: (row) => (
        // A click here is the button's, not also the row's.
        <div className="qx-row-actions" onClick={(event) => event.stopPropagation()}>
          <Button size="sm" variant="secondary" onClick={() => void reconnect(row)}>{t("reconnect")}</Button>
          <span title={`${common("delete")} — ${common("notAvailableYet")}`}>
            <button type="button" className="qx-icon-btn" aria-label={common("delete")} disabled>
              <Trash2 size={15} />
            </button>
          </span>
        </div>
      ),
    },
  ];

  return (
    <div className="page">
      <PageHeader
        title={t("title")}
        subtitle={t("subtitle")}
        actions={<Button size="sm" variant="secondary" onClick={exportCsv}><Download size={14} />{t("exportLabel")}</Button>}
      />
      <div className="page-toolbar">
        <SearchBar value={search} onChange={setSearch} placeholder={t("searchPlaceholder")} />
        <FilterTabs<StatusFilter>
          options={[{ value: "ALL", label: t("filterAll") }, { value: "Active", label: t("filterActive") }, { value: "Ended", label: t("filterEnded") }]}
          value={status}
          onChange={setStatus}
        />
        <FilterTabs<TypeFilter>
          options={[{ value: "ALL", label: t("filterAllTypes") }, { value: "Host", label: t("filterHost") }, { value: "Client", label: t("filterClient") }]}
          value={type}
          onChange={setType}
        />
      </div>
      <AsyncContent loading={history.loading} error={history.error} data={history.data} onRetry={() => void history.refetch().catch(() => undefined)} loadingLabel={t("loadingHistory")}>
        {() =>
          visible.length === 0 ? (
            <div className="page-card">
              <EmptyState icon={HistoryIcon} title={t("emptyTitle")} description={t("emptyMessage")} />
            </div>
          ) : (
            <div className="page-card">
              <DataTable columns={columns} data={visible} rowKey={(row) => row.id} onRowClick={(row) => void reconnect(row)} />
            </div>
          )
        }
      </AsyncContent>
    </div>
  );
}
