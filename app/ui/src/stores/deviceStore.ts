import { create } from "zustand";
import * as commands from "../lib/commands";
import { errorText } from "../lib/errors";
import type { ConnectionInfo, ConnectionQuality, Device, NetworkStatus, SignalingState } from "../lib/types";

export interface DeviceState {
  device: Device | null;
  connection: ConnectionInfo | null;
  quality: ConnectionQuality | null;
  signalingState: SignalingState | null;
  networkStatus: NetworkStatus | null;
  loading: boolean;
  error: string | null;
  loadDevice: () => Promise<void>;
  refreshConnection: () => Promise<void>;
}

const orNull = <T,>(p: Promise<T>): Promise<T | null> => p.catch(() => null);

export const useDeviceStore = create<DeviceState>((set) => ({
  device: null,
  connection: null,
  quality: null,
  signalingState: null,
  networkStatus: null,
  loading: false,
  error: null,

  loadDevice: async () => {
    set({ loading: true, error: null });
    try {
      const device = await commands.getLocalDevice();
      set({ device, loading: false });
    } catch (failure) {
      set({ error: errorText(failure), loading: false });
    }
  },

  // Never rejects: the shell polls this every 2 s and the sidebar keeps the last good values.
  refreshConnection: async () => {
    const [connection, quality, signalingState, networkStatus] = await Promise.allSettled([
      commands.getConnectionState(),
      orNull(commands.getConnectionQuality()),
      orNull(commands.getSignalingState()),
      orNull(commands.getNetworkStatus()),
    ]);
    if (connection.status === "rejected") {
      set({ error: errorText(connection.reason) });
      return;
    }
    const value = <T,>(r: PromiseSettledResult<T | null>) => (r.status === "fulfilled" ? r.value : null);
    set({
      connection: connection.value,
      quality: value(quality),
      signalingState: value(signalingState),
      networkStatus: value(networkStatus),
    });
  },
}));
