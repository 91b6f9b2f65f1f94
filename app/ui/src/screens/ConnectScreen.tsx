import { useCallback, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../lib/errors";
import { connectToDevice } from "../lib/commands";
import { addNotification } from "../notifications/notificationStore";
import { useToast } from "../notifications/toastStore";
import { useDeviceStore } from "../stores/deviceStore";
import { ConnectPanel } from "./ConnectPanel";
import { SessionView } from "./SessionView";
import "./mainRoad.css";

/** "/connect": the connect panel while there is no connection, the remote view while there is. */
export function ConnectScreen() {
  const { t } = useTranslation("remote");
  const toast = useToast();
  const connection = useDeviceStore((s) => s.connection);
  const [connecting, setConnecting] = useState(false);
  const [connectError, setConnectError] = useState<string | null>(null);

  const connect = useCallback(async (address: string, secret: string | undefined) => {
    setConnecting(true);
    setConnectError(null);
    try {
      await connectToDevice(address, secret);
      await useDeviceStore.getState().refreshConnection();
      addNotification("connected", t("connected", { ns: "notifications" }), address);
      toast.success(t("connectSuccessTitle"), t("connectSuccessMessage"));
    } catch (failure) {
      const text = errorText(failure);
      setConnectError(text);
      addNotification("error", t("connectionFailed", { ns: "notifications" }), text);
      toast.error(t("connectFailedTitle"), text);
    } finally {
      setConnecting(false);
    }
  }, [t, toast]);

  if (connection) return <SessionView key={connection.id} connection={connection} />;
  return (
    <div className="session-page session-page-idle">
      <div className="session-empty">
        <ConnectPanel connecting={connecting} connectError={connectError} onConnect={connect} />
      </div>
    </div>
  );
}
