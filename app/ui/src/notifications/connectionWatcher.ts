import { useEffect } from "react";
import i18n from "../i18n";
import type { SessionEnd, SignalingState } from "../lib/types";
import { useDeviceStore, type DeviceState } from "../stores/deviceStore";
import { addNotification } from "./notificationStore";
import { useToastStore } from "./toastStore";

// Set while this PC's user ends the connection (Disconnect, logging out): an end the native side
// gives no reason for is then still the user's own, and needs no toast.
let userEnding = false;

// The words for each way a session ends, as the native side names it.
const endMessages: Record<SessionEnd["reason"], string> = {
  lost: "connectionLost",
  remote: "remoteEnded",
  user: "sessionEnded",
};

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
          // Polled with the connection: how the session this page saw ended, when the native side knows.
          const end = state.networkStatus?.last_session_end;
          const reason = end && end.session_id === sessionKey ? end.reason : null;
          const message = t((reason && endMessages[reason]) || "sessionEnded");
          addNotification("disconnected", t("disconnected"), message, `disconnect-${Date.now()}`);
          // The user pressed nothing: told at once, not only in the notification centre.
          const byUser = reason === "user" || userEnding;
          if (previous.connection !== null && !previous.connection.is_host && !byUser) {
            useToastStore.getState().add("warning", t("disconnected"), message);
          }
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
