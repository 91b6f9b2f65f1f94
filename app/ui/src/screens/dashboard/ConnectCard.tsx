import { Link2 } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { Input } from "../../components/Form";
import { DashboardCard } from "./DashboardCard";

/** The remote ID field with its buttons and the recent addresses that fill it. */
export function ConnectCard({ connecting, recentIds, onConnect }: {
  connecting: boolean;
  recentIds: string[];
  onConnect: (address: string) => void;
}) {
  const { t } = useTranslation("dashboard");
  const [remoteId, setRemoteId] = useState("");
  const notYet = t("notAvailableYet", { ns: "common" });

  return (
    <DashboardCard icon={Link2} title={t("connect")}>
      <Input
        className="dashboard-connect-input-wrap"
        id="dashboard-remote-id"
        label={t("remoteId")}
        placeholder={t("remoteIdPlaceholder")}
        maxLength={9}
        value={remoteId}
        onChange={(event) => setRemoteId(event.target.value.slice(0, 9))}
        onKeyDown={(event) => {
          if (event.key === "Enter") onConnect(remoteId);
        }}
      />
      <div className="dashboard-connect-actions">
        <Button disabled={connecting || remoteId.trim() === ""} onClick={() => onConnect(remoteId)}>
          {connecting ? t("connecting") : t("connect")}
        </Button>
        <Button variant="secondary" disabled title={notYet}>{t("viewOnly")}</Button>
        <Button variant="secondary" disabled title={notYet}>{t("transferOnly")}</Button>
      </div>
      {recentIds.length > 0 && (
        <>
          <div className="dashboard-info-label">{t("recentIds")}</div>
          <div className="dashboard-recent-ids">
            {recentIds.map((id) => (
              <button key={id} type="button" className="dashboard-recent-chip" onClick={() => setRemoteId(id.slice(0, 9))}>
                {id}
              </button>
            ))}
          </div>
        </>
      )}
    </DashboardCard>
  );
}
