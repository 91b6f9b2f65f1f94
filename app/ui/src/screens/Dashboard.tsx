import {
  ArrowLeftRight, Clipboard, FolderOpen, History, Link2, MessageSquare, Monitor, Power, Settings, Share2, Star,
  Wifi, Zap, type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { Spinner } from "../components/Display";
import { Input } from "../components/Form";
import { useConnect } from "../hooks/useConnect";
import { useRecentIds } from "../hooks/useRecentIds";
import { errorText } from "../lib/errors";
import { serverOnline, stateLabel } from "../lib/signaling";
import {
  createInvitation, getAppInfo, getLocalDevice, getNetworkAddresses, listAddressBook,
  listConnectionHistory, startScreenCapture,
} from "../lib/commands";
import type { AddressBookEntry, HistoryRow } from "../lib/types";
import { useToast } from "../notifications/toastStore";
import { useDeviceStore } from "../stores/deviceStore";
import "./mainRoad.css";

export const ADDRESS_POLL_MS = 15000;
const NO_VALUE = "—";
const NO_ADDRESS = "·········";

interface DashboardData {
  version: string;
  history: HistoryRow[];
  favorites: AddressBookEntry[];
}

export function durationText(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m`;
  return `${seconds}s`;
}

/** The starred entries, or the first four when none is starred. */
export function chooseFavorites<T extends Pick<AddressBookEntry, "is_favorite">>(entries: T[]): T[] {
  const starred = entries.filter((entry) => entry.is_favorite === true);
  return starred.length > 0 ? starred : entries.slice(0, 4);
}

export function filterFavorites<T extends Pick<AddressBookEntry, "name" | "address">>(favorites: T[], search: string): T[] {
  const text = search.trim().toLowerCase();
  if (text === "") return favorites;
  return favorites.filter((entry) => entry.name.toLowerCase().includes(text) || entry.address.includes(text));
}

const IPV4 = /\b(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\b/;

/** The first non-loopback IPv4 of a local peer connection's own candidates; no server is asked. */
function localIpFromPeerConnection(): Promise<string | null> {
  return new Promise((resolve) => {
    let connection: RTCPeerConnection;
    try {
      connection = new RTCPeerConnection({ iceServers: [] });
    } catch {
      resolve(null);
      return;
    }
    let done = false;
    const finish = (value: string | null) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      connection.close();
      resolve(value);
    };
    const timer = setTimeout(() => finish(null), 3000);
    connection.onicecandidate = (event) => {
      const match = event.candidate?.candidate.match(IPV4);
      if (match && !match[1].startsWith("127.")) finish(match[1]);
    };
    connection.createDataChannel("");
    connection
      .createOffer()
      .then((offer) => connection.setLocalDescription(offer))
      .catch(() => finish(null));
  });
}

function DashboardCard({ icon: Icon, title, badge, children }: {
  icon: LucideIcon;
  title: string;
  badge?: ReactNode;
  children: ReactNode;
}) {
  return (
    <section className="dashboard-card">
      <div className="dashboard-card-header">
        <h2 className="dashboard-card-title">
          <span className="dashboard-card-title-icon"><Icon size={16} /></span>
          {title}
        </h2>
        {badge}
      </div>
      {children}
    </section>
  );
}

function formatDateTime(text: string | null | undefined, options: Intl.DateTimeFormatOptions): string | null {
  if (!text) return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString(undefined, options);
}

export function Dashboard() {
  const { t } = useTranslation("dashboard");
  const toast = useToast();
  const navigate = useNavigate();
  const device = useDeviceStore((s) => s.device);
  const connection = useDeviceStore((s) => s.connection);
  const signalingState = useDeviceStore((s) => s.signalingState);
  const networkStatus = useDeviceStore((s) => s.networkStatus);
  const { recentIds, addRecentId } = useRecentIds();

  const [data, setData] = useState<DashboardData | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [addresses, setAddresses] = useState({ local: NO_VALUE, public: NO_VALUE });
  const [remoteId, setRemoteId] = useState("");
  const [generating, setGenerating] = useState(false);
  const [search, setSearch] = useState("");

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

  useEffect(() => {
    let live = true;
    const poll = async () => {
      let local = NO_VALUE;
      let publicIp = NO_VALUE;
      try {
        const found = await getNetworkAddresses();
        if (found?.local_ip && found.local_ip !== NO_VALUE) local = found.local_ip;
        if (found?.public_ip) publicIp = found.public_ip;
      } catch {
        // Both stay unknown for this poll.
      }
      if (local === NO_VALUE) local = (await localIpFromPeerConnection()) ?? NO_VALUE;
      if (live) setAddresses({ local, public: publicIp });
    };
    void poll();
    const timer = setInterval(() => void poll(), ADDRESS_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const { connecting, connect: startSession } = useConnect({
    successTitle: t("connectedTitle"),
    successMessage: (address) => t("sessionStarted", { address }),
    failureTitle: t("connectionFailedTitle"),
    onStarted: addRecentId,
    open: true,
    onOpened: () => void load(),
  });
  const connect = async (raw: string) => {
    const address = raw.trim();
    if (address !== "") await startSession({ address });
  };

  const copyId = async () => {
    if (!device?.address) return;
    try {
      await navigator.clipboard.writeText(device.address);
      toast.success(t("copiedTitle"), t("copiedMessage"));
    } catch {
      toast.error(t("copiedTitle"), t("copyFailed", { ns: "common" }));
    }
  };

  const generateOtp = async () => {
    setGenerating(true);
    try {
      const { otp } = await createInvitation();
      try {
        await navigator.clipboard.writeText(otp);
        toast.success(t("otpGeneratedTitle"), t("otpGeneratedMessage", { otp }));
      } catch {
        toast.warning(t("otpGeneratedTitle"), `${otp} — ${t("copyFailed", { ns: "common" })}`);
      }
    } catch (failure) {
      toast.error(t("otpFailedTitle"), errorText(failure));
    } finally {
      setGenerating(false);
    }
  };

  const shareScreen = async () => {
    try {
      await startScreenCapture();
      toast.success(t("screenSharingTitle"), t("captureStarted"));
      navigate("/connect");
    } catch (failure) {
      toast.error(t("shareFailedTitle"), errorText(failure));
    }
  };

  const favorites = useMemo(() => filterFavorites(data?.favorites ?? [], search), [data, search]);

  if (!device && loading) {
    return (
      <div className="async-loading">
        <Spinner size="lg" label={t("loadingDashboard", { ns: "common" })} />
      </div>
    );
  }
  if (!device && error) return <div className="dashboard-empty">{t("loadFailed", { message: error })}</div>;

  const status = device?.status ?? "";
  const statusGood = status === "online" || status === "busy";
  const isServerOnline = serverOnline(networkStatus);
  const deviceOnline = isServerOnline && (!device || status === "online");
  const version = data?.version ?? NO_VALUE;
  const notYet = t("notAvailableYet", { ns: "common" });
  const history = data?.history ?? [];

  const actions: { icon: LucideIcon; key: string; onClick?: () => void }[] = [
    { icon: Share2, key: "share", onClick: () => void shareScreen() },
    { icon: FolderOpen, key: "transfer", onClick: () => navigate("/transfers") },
    { icon: MessageSquare, key: "chat", onClick: () => navigate("/chat") },
    { icon: Clipboard, key: "clipboard" },
    { icon: Wifi, key: "wol" },
    { icon: Settings, key: "settings", onClick: () => navigate("/settings") },
    { icon: Power, key: "restart" },
  ];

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
          <DashboardCard
            icon={Monitor}
            title={t("thisDevice")}
            badge={
              <span className={`dashboard-badge ${statusGood ? "success" : "neutral"}`}>
                {status || t("unknown", { ns: "common" })}
              </span>
            }
          >
            <div className="dashboard-device-name">{device?.name || t("loading", { ns: "common" })}</div>
            <div className="dashboard-remote-id">{device?.address || NO_ADDRESS}</div>
            <div className="dashboard-device-actions">
              <Button variant="secondary" size="sm" onClick={() => void copyId()}>{t("copyId")}</Button>
              <Button variant="secondary" size="sm" disabled={generating} onClick={() => void generateOtp()}>
                {generating ? t("generatingOtp") : t("generateOtp")}
              </Button>
            </div>
            <dl className="dashboard-info-grid">
              {[
                [t("computerName"), device?.hostname || NO_VALUE],
                [t("operatingSystem"), device?.platform || "Windows"],
                [t("publicIp"), addresses.public],
                [t("localIp"), addresses.local],
                [t("statusLabel"), statusGood ? t("onlineReady") : t("offline", { ns: "common" })],
                [t("lastSeen"), formatDateTime(device?.last_seen, { dateStyle: "medium", timeStyle: "short" }) ?? t("justNow", { ns: "common" })],
              ].map(([label, value]) => (
                <div key={label} className="dashboard-info-item">
                  <dt className="dashboard-info-label">{label}</dt>
                  <dd className="dashboard-info-value" title={value}>{value}</dd>
                </div>
              ))}
            </dl>
          </DashboardCard>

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
                if (event.key === "Enter") void connect(remoteId);
              }}
            />
            <div className="dashboard-connect-actions">
              <Button disabled={connecting || remoteId.trim() === ""} onClick={() => void connect(remoteId)}>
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
        </div>

        <div className="dashboard-col">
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
                      <tr key={row.id} title={t("reconnect")} onClick={() => void connect(row.remote_address)}>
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

          <DashboardCard icon={Star} title={t("favorites")}>
            <Input
              className="dashboard-search"
              type="search"
              placeholder={t("searchFavorites")}
              aria-label={t("searchFavoritesAria")}
              value={search}
              onChange={(event) => setSearch(event.target.value)}
            />
            {(data?.favorites.length ?? 0) === 0 ? (
              <div className="dashboard-empty">{t("noFavorites")}</div>
            ) : favorites.length === 0 ? (
              <div className="dashboard-empty">{t("noFavoritesSearch")}</div>
            ) : (
              <div className="dashboard-favorite-list">
                {favorites.map((entry) => (
                  <div key={entry.id} className="dashboard-favorite-item">
                    <Star size={16} className="dashboard-favorite-icon" fill="currentColor" />
                    <div className="dashboard-favorite-info">
                      <div className="dashboard-favorite-name">{entry.name}</div>
                      <div className="dashboard-favorite-id">{entry.address}</div>
                    </div>
                    <Button size="sm" onClick={() => void connect(entry.address)}>{t("connect")}</Button>
                  </div>
                ))}
              </div>
            )}
          </DashboardCard>

          <DashboardCard icon={Zap} title={t("quickActions")}>
            <div className="dashboard-actions-grid">
              {actions.map(({ icon: Icon, key, onClick }) => (
                <button
                  key={key}
                  type="button"
                  className="dashboard-action-btn"
                  disabled={!onClick}
                  title={onClick ? undefined : notYet}
                  onClick={onClick}
                >
                  <Icon size={18} />
                  <span>{t(`actions.${key}`)}</span>
                </button>
              ))}
            </div>
          </DashboardCard>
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
