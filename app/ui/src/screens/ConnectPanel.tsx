import { AnimatePresence, m } from "motion/react";
import { AlertCircle, Key, Loader2, Monitor, RefreshCw, Server, Wifi } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { Input } from "../components/Form";
import { Modal } from "../components/Modal";
import type { ConnectAction } from "../hooks/useConnect";
import { errorText } from "../lib/errors";
import { getNearbyDevices, probeLanDevice } from "../lib/commands";
import { signalingRegistered, stateLabel } from "../lib/signaling";
import type { NearbyDevice } from "../lib/types";
import { useDeviceStore } from "../stores/deviceStore";

export const NEARBY_POLL_MS = 3000;

/** A titled field with its Connect button; Enter in the field submits whatever the button allows. */
function ManualBlock({ className, title, hint, label, value, numeric, onChange, onSubmit, buttonLabel, buttonEnabled }: {
  className: string;
  title: string;
  hint: string;
  label: string;
  value: string;
  numeric?: boolean;
  onChange: (value: string) => void;
  onSubmit: () => void;
  buttonLabel: string;
  buttonEnabled: boolean;
}) {
  return (
    <section className={className}>
      <h3 className="lan-manual-title">{title}</h3>
      <p className="lan-manual-hint">{hint}</p>
      <div className="lan-manual-row">
        <Input
          value={value}
          inputMode={numeric ? "numeric" : undefined}
          placeholder={label}
          aria-label={label}
          onChange={(event) => onChange(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") onSubmit();
          }}
        />
        <Button disabled={!buttonEnabled} onClick={onSubmit}>{buttonLabel}</Button>
      </div>
    </section>
  );
}

type AuthMode = "password" | "otp";

export function ConnectPanel({ connecting, connectError, onConnect }: {
  connecting: boolean;
  connectError: string | null;
  onConnect: ConnectAction;
}) {
  const { t } = useTranslation("remote");
  const status = useDeviceStore((s) => s.networkStatus);
  const [devices, setDevices] = useState<NearbyDevice[]>([]);
  const [loading, setLoading] = useState(true);
  const [listError, setListError] = useState<string | null>(null);
  const [remoteId, setRemoteId] = useState("");
  const [ip, setIp] = useState("");
  const [dialogOpen, setDialogOpen] = useState(false);
  const [target, setTarget] = useState<NearbyDevice | null>(null);
  const [password, setPassword] = useState("");
  const [otp, setOtp] = useState("");
  const [mode, setMode] = useState<AuthMode>("password");
  const [probeError, setProbeError] = useState<string | null>(null);

  const ready = signalingRegistered(status);
  const mayConnect = !!status && (ready || status.lan_online) && !connecting;
  const online = ready || !!status?.lan_online;

  const fetchDevices = useCallback(async (isLive: () => boolean) => {
    try {
      const list = await getNearbyDevices();
      if (!isLive()) return;
      setDevices(list ?? []);
      setListError(null);
    } catch (failure) {
      if (isLive()) setListError(errorText(failure));
    } finally {
      if (isLive()) setLoading(false);
    }
  }, []);

  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    const isLive = () => live.current;
    void fetchDevices(isLive);
    const timer = setInterval(() => void fetchDevices(isLive), NEARBY_POLL_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [fetchDevices]);

  const openFor = (device: NearbyDevice) => {
    setTarget(device);
    setDialogOpen(true);
  };

  const chooseDevice = (device: NearbyDevice) => {
    if (!mayConnect) return;
    setPassword("");
    setOtp("");
    setMode("password");
    openFor(device);
  };

  const connectInternet = () => {
    const digits = remoteId.trim();
    if (digits === "" || !mayConnect) return;
    setProbeError(null);
    openFor({ name: digits, address: digits, ip: "", status: "online" });
  };

  const connectIp = async () => {
    const text = ip.trim();
    if (text === "" || !mayConnect) return;
    setProbeError(null);
    try {
      const device = await probeLanDevice(text);
      if (!device) setProbeError(t("manualProbeFailed"));
      else openFor(device);
    } catch (failure) {
      setProbeError(errorText(failure));
    }
  };

  const submit = async () => {
    if (!target) return;
    const address = target.address !== "" ? target.address : target.ip;
    const typed = mode === "password" ? password : otp;
    await onConnect({ address, password: typed !== "" ? typed : undefined });
    setDialogOpen(false);
  };

  const shownError = connectError ?? probeError ?? listError;
  const registration = status?.registered
    ? t("signalingRegistered")
    : status?.lan_online
      ? t("signalingLanReady")
      : t("signalingNotRegistered");

  return (
    <div className="lan-connect">
      <section className="lan-signaling-status" role="status">
        <div className="lan-signaling-header">
          <Server size={16} />
          <span className="lan-signaling-title">{t("signalingServerStatus")}</span>
          <span className={`lan-signaling-dot${online ? " online" : ""}`} />
        </div>
        <div className="lan-signaling-grid">
          <div>
            <span className="lan-signaling-label">{t("signalingConnection")}</span>
            <span className="lan-signaling-value">
              {status ? stateLabel(status.signaling_state) : t("signalingEllipsis", { ns: "common" })}
            </span>
          </div>
          <div>
            <span className="lan-signaling-label">{t("signalingRegistration")}</span>
            <span className={`lan-signaling-value${status?.registered || status?.lan_online ? " ok" : ""}`}>{registration}</span>
          </div>
          <div className="lan-signaling-wide">
            <span className="lan-signaling-label">{t("signalingUrl")}</span>
            <span className="lan-signaling-value mono">{status?.signaling_url || "—"}</span>
          </div>
          <div>
            <span className="lan-signaling-label">{t("protocolVersion")}</span>
            <span className="lan-signaling-value">{status?.protocol_version ?? "—"}</span>
          </div>
          <div>
            <span className="lan-signaling-label">{t("appVersion")}</span>
            <span className="lan-signaling-value">{status?.app_version || "—"}</span>
          </div>
        </div>
        {!status?.registered && !status?.lan_online && (
          <p className="lan-signaling-warning">{t("signalingNotRegisteredHint")}</p>
        )}
        {status?.uses_localhost_signaling && <p className="lan-signaling-warning">{t("signalingLocalhostWarning")}</p>}
      </section>

      <ManualBlock
        className="lan-remote"
        title={t("remoteConnectTitle")}
        hint={t("remoteConnectHint")}
        label={t("remoteDeviceIdPlaceholder")}
        value={remoteId}
        numeric
        onChange={(value) => setRemoteId(value.replace(/\D/g, "").slice(0, 9))}
        onSubmit={connectInternet}
        buttonLabel={t("connect")}
        buttonEnabled={mayConnect && remoteId.trim().length >= 9}
      />

      <div className="lan-connect-header">
        <div>
          <h2 className="lan-connect-title">{t("nearbyDevices")}</h2>
          <p className="lan-connect-subtitle">{t("nearbyDevicesHint")}</p>
        </div>
        <button
          type="button"
          className="lan-connect-refresh"
          aria-label={t("retry", { ns: "common" })}
          title={t("retry", { ns: "common" })}
          onClick={() => void fetchDevices(() => live.current)}
        >
          <RefreshCw size={16} />
        </button>
      </div>

      {shownError && (
        <div className="lan-connect-error" role="alert">
          <AlertCircle size={16} />
          <span>{shownError}</span>
        </div>
      )}

      <div className="lan-connect-list">
        {devices.length === 0 ? (
          <div className="lan-connect-empty">
            {loading ? <Loader2 size={28} className="lan-spin" /> : <Wifi size={28} />}
            <span>{loading ? t("discovering") : t("noNearbyDevices")}</span>
          </div>
        ) : (
          <AnimatePresence>
            {devices.map((device) => (
              <m.button
                key={device.address}
                type="button"
                className="lan-device-card"
                disabled={!mayConnect}
                initial={{ opacity: 0, y: 8 }}
                animate={{ opacity: 1, y: 0 }}
                exit={{ opacity: 0, y: -8 }}
                transition={{ duration: 0.2 }}
                onClick={() => chooseDevice(device)}
              >
                <span className="lan-device-icon"><Monitor size={20} /></span>
                <span className="lan-device-info">
                  <span className="lan-device-name">{device.name}</span>
                  <span className="lan-device-meta">
                    <span>{t("deviceId", { ns: "common" })}: {device.address}</span>
                    <span>{device.ip}</span>
                  </span>
                </span>
                <span className={`lan-device-status${device.status === "online" ? " online" : ""}`}>
                  {device.status === "online" ? t("statusOnline") : device.status}
                </span>
              </m.button>
            ))}
          </AnimatePresence>
        )}
      </div>

      <ManualBlock
        className="lan-manual"
        title={t("manualConnect")}
        hint={t("manualConnectHint")}
        label={t("manualIpPlaceholder")}
        value={ip}
        onChange={setIp}
        onSubmit={() => void connectIp()}
        buttonLabel={t("connect")}
        buttonEnabled={mayConnect && ip.trim() !== ""}
      />

      <Modal
        open={dialogOpen}
        onClose={() => setDialogOpen(false)}
        title={t("authenticateTitle")}
        footer={
          <>
            <Button variant="secondary" onClick={() => setDialogOpen(false)}>{t("cancel", { ns: "common" })}</Button>
            <Button disabled={!mayConnect} onClick={() => void submit()}>
              {connecting ? t("connecting") : t("connect")}
            </Button>
          </>
        }
      >
        {target && (
          <p className="lan-auth-target">{target.name} · {target.address !== "" ? target.address : target.ip}</p>
        )}
        <div className="lan-auth-tabs">
          <button type="button" className={`lan-auth-tab${mode === "password" ? " active" : ""}`} onClick={() => setMode("password")}>
            <Key size={14} />
            {t("usePassword")}
          </button>
          <button type="button" className={`lan-auth-tab${mode === "otp" ? " active" : ""}`} onClick={() => setMode("otp")}>
            {t("useOtp")}
          </button>
        </div>
        {mode === "password" ? (
          <Input
            key="password"
            type="password"
            autoComplete="off"
            label={t("passwordLabel")}
            id="connect-password"
            placeholder={t("passwordPlaceholder")}
            value={password}
            autoFocus
            onChange={(event) => setPassword(event.target.value)}
          />
        ) : (
          <Input
            key="otp"
            label={t("otpLabel")}
            id="connect-otp"
            autoComplete="off"
            placeholder={t("otpPlaceholder")}
            value={otp}
            autoFocus
            onChange={(event) => setOtp(event.target.value)}
          />
        )}
      </Modal>
    </div>
  );
}
