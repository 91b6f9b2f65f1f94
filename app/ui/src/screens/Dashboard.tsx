import { ArrowLeftRight } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Spinner } from "../components/Display";
import { useConnect } from "../hooks/useConnect";
import { useRecentIds } from "../hooks/useRecentIds";
import { getAppInfo, getLocalDevice, listAddressBook, listConnectionHistory } from "../lib/commands";
import { errorText } from "../lib/errors";
import { serverOnline, stateLabel } from "../lib/signaling";
import type { AddressBookEntry, HistoryRow } from "../lib/types";
import { useDeviceStore } from "../stores/deviceStore";
import { ConnectCard } from "./dashboard/ConnectCard";
import { chooseFavorites, NO_VALUE } from "./dashboard/dashboardData";
import { FavoritesCard } from "./dashboard/FavoritesCard";
import { QuickActionsCard } from "./dashboard/QuickActionsCard";
import { RecentConnectionsCard } from "./dashboard/RecentConnectionsCard";
import { ThisDeviceCard, useAddresses } from "./dashboard/ThisDeviceCard";
import "./mainRoad.css";

interface DashboardData {
  version: string;
  history: HistoryRow[];
  favorites: AddressBookEntry[];
}

export function Dashboard() {
  const { t } = useTranslation("dashboard");
  const device = useDeviceStore((s) => s.device);
  const connection = useDeviceStore((s) => s.connection);
  const signalingState = useDeviceStore((s) => s.signalingState);
  const networkStatus = useDeviceStore((s) => s.networkStatus);
  const { recentIds, addRecentId } = useRecentIds();
  // Asked from the start, also while the rest still loads.
  const addresses = useAddresses();

  const [data, setData] = useState<DashboardData | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    setError(null);
    try {
      const [, info, history, book] = await Promise.all([
        getLocalDevice(), getAppInfo(), listConnectionHistory(20), listAddressBook(),
      ]);
      setData({
        version: info.version,
        history: history ?? [],
        favorites: chooseFavorites(book ?? []),
      });
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const { connecting, connect } = useConnect({
    successTitle: t("connectedTitle"),
    successMessage: (address) => t("sessionStarted", { address }),
    failureTitle: t("connectionFailedTitle"),
    onStarted: addRecentId,
    open: true,
    onOpened: () => void load(),
  });
  const connectTo = (raw: string) => {
    const address = raw.trim();
    if (address !== "") void connect({ address });
  };

  if (!device && loading) {
    return (
      <div className="async-loading">
        <Spinner size="lg" label={t("loadingDashboard", { ns: "common" })} />
      </div>
    );
  }
  if (!device && error) return <div className="dashboard-empty">{t("loadFailed", { message: error })}</div>;

  const isServerOnline = serverOnline(networkStatus);
  const deviceOnline = isServerOnline && (!device || device.status === "online");
  const version = data?.version ?? NO_VALUE;

  return (
    <div className="dashboard">
      <header className="dashboard-header">
        <div className="dashboard-header-brand">
          <div className="dashboard-logo"><img src="/corvane-mark.svg" width={30} height={30} alt="" /></div>
          <div>
            <div className="dashboard-header-title">{t("appName", { ns: "common" })}</div>
            <div className="dashboard-header-sub">{t("appTagline", { ns: "common" })}</div>
          </div>
        </div>
        <div className="dashboard-header-meta">
          <span className="dashboard-status-pill">
            <span className={`dashboard-status-dot${deviceOnline ? " online" : ""}`} />
            {deviceOnline ? t("online", { ns: "common" }) : t("offline", { ns: "common" })}
          </span>
          <span className="dashboard-version">v{version}</span>
          <span className="dashboard-version" title={t("signaling", { ns: "common" })}>
            {signalingState ? stateLabel(signalingState) : t("signalingEllipsis", { ns: "common" })}
          </span>
        </div>
      </header>

      <div className="dashboard-main">
        <div className="dashboard-col">
          <ThisDeviceCard device={device} addresses={addresses} />
          <ConnectCard connecting={connecting} recentIds={recentIds} onConnect={connectTo} />
        </div>
        <div className="dashboard-col">
          <RecentConnectionsCard history={data?.history ?? []} onConnect={connectTo} />
          <FavoritesCard favorites={data?.favorites ?? []} onConnect={connectTo} />
          <QuickActionsCard />
        </div>
      </div>

      <footer className="dashboard-footer">
        <div className="dashboard-footer-items">
          <span className="dashboard-footer-item">
            <span className={`dashboard-footer-dot${isServerOnline ? "" : " offline"}`} />
            {t("footerServer")} {isServerOnline ? t("footerServerOnline") : t("footerServerOffline")}
          </span>
          <span className="dashboard-footer-item">
            <ArrowLeftRight size={12} />
            {connection ? t("connectedTo", { name: connection.peer_name }) : t("notConnected", { ns: "common" })}
          </span>
        </div>
        <span className="dashboard-footer-item">{t("footerVersion", { version })}</span>
      </footer>
    </div>
  );
}
