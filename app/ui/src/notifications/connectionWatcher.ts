import { useEffect } from "react";
import i18n from "../i18n";
import type { SignalingState } from "../lib/types";
import { useDeviceStore, type DeviceState } from "../stores/deviceStore";
import { addNotification } from "./notificationStore";
import { useToastStore } from "./toastStore";

// Set while this PC's user ends the connection (Disconnect, logging out). A viewed connection
// that ends without it was ended by the remote computer: the native side ends it then.
let userEnding = false;

/** Marks the next end of the connection as the user's own, or takes the mark back after a failure. */
export function endingByUser(ending: boolean): void {
  userEnding = ending;
}

/**
 * Turns polled connection and signalling changes into notification-centre entries: the one
 * place that records a connection's start and end, on either side.
 */
export function watchConnection(): () => void {
  let sessionKey: string | null = null;
  let lastSignaling: SignalingState | null = null;
  const t = (key: string) => i18n.t(key, { ns: "notifications" });

  return useDeviceStore.subscribe((state: DeviceState, previous: DeviceState) => {
    if (state.connection !== previous.connection) {
      const connection = state.connection;
      if (connection === null) {
        if (sessionKey !== null) {
          const byRemote = previous.connection !== null && !previous.connection.is_host && !userEnding;
          const message = byRemote ? t("remoteEnded") : t("sessionEnded");
          addNotification("disconnected", t("disconnected"), message, `disconnect-${Date.now()}`);
          // The user pressed nothing: told at once, not only in the notification centre.
          if (byRemote) useToastStore.getState().add("warning", t("disconnected"), message);
          sessionKey = null;
        }
        userEnding = false;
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
