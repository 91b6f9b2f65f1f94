import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { useConnect } from "../hooks/useConnect";
import { useDeviceStore } from "../stores/deviceStore";
import { ConnectPanel } from "./ConnectPanel";
import { SessionView } from "./SessionView";
import "./mainRoad.css";

/** "/connect": the connect panel while there is no connection, the remote view while there is. */
export function ConnectScreen() {
  const { t } = useTranslation("remote");
  const connection = useDeviceStore((s) => s.connection);
  const navigate = useNavigate();
  const shown = useRef(false);
  // Every end of the session on view lands on Home: this PC's user's Disconnect and the
  // remote computer's end alike.
  useEffect(() => {
    if (connection) shown.current = true;
    else if (shown.current) {
      shown.current = false;
      navigate("/");
    }
  }, [connection, navigate]);
  const { connecting, connectError, connect } = useConnect({
    successTitle: t("connectSuccessTitle"),
    successMessage: () => t("connectSuccessMessage"),
    failureTitle: t("connectFailedTitle"),
    announce: true,
  });

  if (connection) return <SessionView key={connection.id} connection={connection} />;
  return (
    <div className="session-page session-page-idle">
      <div className="session-empty">
        <ConnectPanel connecting={connecting} connectError={connectError} onConnect={connect} />
      </div>
    </div>
  );
}
