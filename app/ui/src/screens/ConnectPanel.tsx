import { AlertCircle } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { ConnectAction } from "../hooks/useConnect";
import { probeLanDevice } from "../lib/commands";
import { errorText } from "../lib/errors";
import { signalingRegistered } from "../lib/signaling";
import type { NearbyDevice } from "../lib/types";
import { useDeviceStore } from "../stores/deviceStore";
import { AuthDialog, NO_CREDENTIALS, targetAddress, typedSecret, type Credentials } from "./connect/AuthDialog";
import { ManualBlock } from "./connect/ManualBlock";
import { NearbyHeader, NearbyList, useNearbyDevices } from "./connect/NearbyDevices";
import { SignalingStatus } from "./connect/SignalingStatus";

export function ConnectPanel({ connecting, connectError, onConnect }: {
  connecting: boolean;
  connectError: string | null;
  onConnect: ConnectAction;
}) {
  const { t } = useTranslation("remote");
  const status = useDeviceStore((s) => s.networkStatus);
  const { devices, loading, listError, refresh } = useNearbyDevices();
  const [remoteId, setRemoteId] = useState("");
  const [ip, setIp] = useState("");
  const [dialogOpen, setDialogOpen] = useState(false);
  const [target, setTarget] = useState<NearbyDevice | null>(null);
  const [credentials, setCredentials] = useState<Credentials>(NO_CREDENTIALS);
  const [probeError, setProbeError] = useState<string | null>(null);

  const mayConnect = !!status && (signalingRegistered(status) || status.lan_online) && !connecting;

  const openFor = (device: NearbyDevice) => {
    setTarget(device);
    setDialogOpen(true);
  };

  const chooseDevice = (device: NearbyDevice) => {
    if (!mayConnect) return;
    setCredentials(NO_CREDENTIALS);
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
    await onConnect({ address: targetAddress(target), password: typedSecret(credentials) });
    setDialogOpen(false);
  };

  const shownError = connectError ?? probeError ?? listError;

  return (
    <div className="lan-connect">
      <SignalingStatus status={status} />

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

      <NearbyHeader onRefresh={refresh} />

      {shownError && (
        <div className="lan-connect-error" role="alert">
          <AlertCircle size={16} />
          <span>{shownError}</span>
        </div>
      )}

      <NearbyList devices={devices} loading={loading} enabled={mayConnect} onChoose={chooseDevice} />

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

      <AuthDialog
        open={dialogOpen}
        target={target}
        credentials={credentials}
        onChange={(change) => setCredentials((old) => ({ ...old, ...change }))}
        connecting={connecting}
        enabled={mayConnect}
        onClose={() => setDialogOpen(false)}
        onSubmit={() => void submit()}
      />
    </div>
  );
}
