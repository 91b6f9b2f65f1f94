import { AnimatePresence, m } from "motion/react";
import { Loader2, Monitor, RefreshCw, Wifi } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { getNearbyDevices } from "../../lib/commands";
import { errorText } from "../../lib/errors";
import type { NearbyDevice } from "../../lib/types";

export const NEARBY_POLL_MS = 3000;

/**
 * The devices discovery sees, fetched at once and every NEARBY_POLL_MS. A failed fetch keeps the
 * last list and reports its text; `refresh` fetches once more and leaves the timer alone.
 */
export function useNearbyDevices() {
  const [devices, setDevices] = useState<NearbyDevice[]>([]);
  const [loading, setLoading] = useState(true);
  const [listError, setListError] = useState<string | null>(null);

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

  const refresh = () => void fetchDevices(() => live.current);
  return { devices, loading, listError, refresh };
}

export function NearbyHeader({ onRefresh }: { onRefresh: () => void }) {
  const { t } = useTranslation("remote");
  return (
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
        onClick={onRefresh}
      >
        <RefreshCw size={16} />
      </button>
    </div>
  );
}

export function NearbyList({ devices, loading, enabled, onChoose }: {
  devices: NearbyDevice[];
  loading: boolean;
  enabled: boolean;
  onChoose: (device: NearbyDevice) => void;
}) {
  const { t } = useTranslation("remote");
  return (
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
              disabled={!enabled}
              initial={{ opacity: 0, y: 8 }}
              animate={{ opacity: 1, y: 0 }}
              exit={{ opacity: 0, y: -8 }}
              transition={{ duration: 0.2 }}
              onClick={() => onChoose(device)}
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
  );
}
