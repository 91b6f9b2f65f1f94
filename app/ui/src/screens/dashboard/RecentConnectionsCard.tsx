import { History } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { HistoryRow } from "../../lib/types";
import { DashboardCard } from "./DashboardCard";
import { durationText, formatDateTime } from "./dashboardData";

/** The newest eight sessions; a click on a row connects to that PC again. */
export function RecentConnectionsCard({ history, onConnect }: {
  history: HistoryRow[];
  onConnect: (address: string) => void;
}) {
  const { t } = useTranslation("dashboard");
  return (
    <DashboardCard icon={History} title={t("recentConnections")}>
      {history.length === 0 ? (
        <div className="dashboard-empty">{t("noRecent")}</div>
      ) : (
        <div className="dashboard-table-wrap">
          <table className="dashboard-table">
            <thead>
              <tr>
                <th>{t("deviceName")}</th>
                <th>{t("remoteId")}</th>
                <th>{t("date", { ns: "common" })}</th>
                <th>{t("duration", { ns: "common" })}</th>
                <th>{t("status", { ns: "common" })}</th>
              </tr>
            </thead>
            <tbody>
              {history.slice(0, 8).map((row) => (
                <tr key={row.id} title={t("reconnect")} onClick={() => onConnect(row.remote_address)}>
                  <td>{row.remote_name}</td>
                  <td className="dashboard-table-id">{row.remote_address}</td>
                  <td>{formatDateTime(row.started_at, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" })}</td>
                  <td>{durationText(row.duration_secs)}</td>
                  <td>
                    {row.ended_at ? (
                      <span className="dashboard-badge neutral">{t("ended", { ns: "common" })}</span>
                    ) : (
                      <span className="dashboard-badge success">{t("active", { ns: "common" })}</span>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </DashboardCard>
  );
}
