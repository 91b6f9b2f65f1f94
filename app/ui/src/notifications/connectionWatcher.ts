import { useEffect } from "react";
import i18n from "../i18n";
import type { SignalingState } from "../lib/types";
import { useDeviceStore, type DeviceState } from "../stores/deviceStore";
import { addNotification } from "./notificationStore";

/** Turns polled connection and signalling changes into notification-centre entries. */
export function watchConnection(): () => void {
  let sessionKey: string | null = null;
  let lastSignaling: SignalingState | null = null;
  const t = (key: string) => i18n.t(key, { ns: "notifications" });

  return useDeviceStore.subscribe((state: DeviceState, previous: DeviceState) => {
    if (state.connection !== previous.connection) {
      const connection = state.connection;
      if (connection === null) {
        if (sessionKey !== null) {
          addNotification("disconnected", t("disconnected"), t("sessionEnded"), `disconnect-${Date.now()}`);
          sessionKey = null;
        }
      } else {
        const key = connection.session_id || connection.id;
        if (key !== sessionKey) {
          const who = connection.peer_name || connection.peer_device_id;
          addNotification("connected", t("connected"), who, `connect-${key}`);
          sessionKey = key;
        }
      }
    }
    const signaling = state.signalingState;
    if (signaling !== null && signaling !== lastSignaling) {
      if (lastSignaling === "Connected") {
        addNotification("error", t("error"), t("connectionFailed"), `sig-${Date.now()}`);
      }
      lastSignaling = signaling;
    }
  });
}

export function useConnectionWatcher(): void {
  useEffect(() => watchConnection(), []);
}
