import { Server } from "lucide-react";
import { useTranslation } from "react-i18next";
import { serverOnline, stateLabel } from "../../lib/signaling";
import type { NetworkStatus } from "../../lib/types";

/** The signalling server's state as the connect panel heads it. */
export function SignalingStatus({ status }: { status: NetworkStatus | null }) {
  const { t } = useTranslation("remote");
  const registration = status?.registered
    ? t("signalingRegistered")
    : status?.lan_online
      ? t("signalingLanReady")
      : t("signalingNotRegistered");

  return (
    <section className="lan-signaling-status" role="status">
      <div className="lan-signaling-header">
        <Server size={16} />
        <span className="lan-signaling-title">{t("signalingServerStatus")}</span>
        <span className={`lan-signaling-dot${serverOnline(status) ? " online" : ""}`} />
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
  );
}
