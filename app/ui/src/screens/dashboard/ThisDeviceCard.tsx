import { Monitor } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { createInvitation, getNetworkAddresses } from "../../lib/commands";
import { errorText } from "../../lib/errors";
import type { Device } from "../../lib/types";
import { useToast } from "../../notifications/toastStore";
import { DashboardCard } from "./DashboardCard";
import { formatDateTime, NO_VALUE } from "./dashboardData";

export const ADDRESS_POLL_MS = 15000;
const NO_ADDRESS = "·········";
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

export interface Addresses {
  local: string;
  public: string;
}

/** This computer's local and public addresses, asked again every ADDRESS_POLL_MS. */
export function useAddresses(): Addresses {
  const [addresses, setAddresses] = useState({ local: NO_VALUE, public: NO_VALUE });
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
  return addresses;
}

export function ThisDeviceCard({ device, addresses }: { device: Device | null; addresses: Addresses }) {
  const { t } = useTranslation("dashboard");
  const toast = useToast();
  const [generating, setGenerating] = useState(false);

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

  const status = device?.status ?? "";
  const statusGood = status === "online" || status === "busy";

  return (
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
  );
}
