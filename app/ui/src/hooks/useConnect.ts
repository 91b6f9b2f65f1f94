// The one way the page starts a session with a remote PC: every screen that connects comes here,
// so the command, its arguments and what the user is told follow one order everywhere.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { connectToDevice } from "../lib/commands";
import { errorText } from "../lib/errors";
import { addNotification } from "../notifications/notificationStore";
import { useToast } from "../notifications/toastStore";
import { useDeviceStore } from "../stores/deviceStore";

export interface ConnectTarget {
  address: string;
  /** The password or one-time code; the command goes without one when absent. */
  password?: string;
  /** How the success toast names the PC when the caller gives no message of its own. */
  name?: string;
}

export interface ConnectOptions {
  successTitle: string;
  /** The success toast's text; the target's name, else its address, when absent. */
  successMessage?: (address: string) => string;
  failureTitle: string;
  /**
   * Waits for the shell to see the new session, so that the connection watcher records it (by
   * the PC's name), and records a failure among the notifications.
   */
  announce?: boolean;
  /** Runs as soon as the session started, before the user is told. */
  onStarted?: (address: string) => void;
  /** Goes to the session screen after the success toast. */
  open?: boolean;
  /** Runs last after a success. */
  onOpened?: () => void;
}

export type ConnectAction = (target: ConnectTarget) => Promise<void>;

/** Never rejects: a failure is told as a toast and kept in `connectError` until the next attempt. */
export function useConnect(options: ConnectOptions): {
  connecting: boolean;
  connectError: string | null;
  connect: ConnectAction;
} {
  const { t } = useTranslation("notifications");
  const toast = useToast();
  const navigate = useNavigate();
  const [connecting, setConnecting] = useState(false);
  const [connectError, setConnectError] = useState<string | null>(null);

  const connect = async ({ address, password, name }: ConnectTarget) => {
    const { successTitle, successMessage, failureTitle, announce, onStarted, open, onOpened } = options;
    setConnecting(true);
    setConnectError(null);
    try {
      await connectToDevice(address, password);
      onStarted?.(address);
      if (announce) await useDeviceStore.getState().refreshConnection();
      toast.success(successTitle, successMessage ? successMessage(address) : (name ?? address));
      if (open) navigate("/connect");
      onOpened?.();
    } catch (failure) {
      const text = errorText(failure);
      setConnectError(text);
      if (announce) addNotification("error", t("connectionFailed"), text);
      toast.error(failureTitle, text);
    } finally {
      setConnecting(false);
    }
  };

  return { connecting, connectError, connect };
}
