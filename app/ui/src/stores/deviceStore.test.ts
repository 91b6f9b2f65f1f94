import { beforeEach, describe, expect, it } from "vitest";
import { initI18n } from "../i18n";
import { watchConnection } from "../notifications/connectionWatcher";
import { useNotificationStore } from "../notifications/notificationStore";
import { useBridgeServer } from "../test/bridgeServer";
import { useDeviceStore } from "./deviceStore";

initI18n();

const initial = useDeviceStore.getState();

describe("device store", () => {
  const mock = useBridgeServer();
  beforeEach(() => useDeviceStore.setState(initial, true));

  it("loadDevice stores the device, or the failure text while keeping the old device", async () => {
    await useDeviceStore.getState().loadDevice();
    expect(useDeviceStore.getState()).toMatchObject({ loading: false, error: null });
    expect(useDeviceStore.getState().device?.address).toBe("123456789");

    mock.state.failures.get_local_device = "Database error: locked";
    const pending = useDeviceStore.getState().loadDevice();
    expect(useDeviceStore.getState().loading).toBe(true);
    await pending;
    expect(useDeviceStore.getState()).toMatchObject({ loading: false, error: "Database error: locked" });
    expect(useDeviceStore.getState().device?.address).toBe("123456789");
  });

  it("refreshConnection asks the four commands and writes them together", async () => {
    const writes: string[][] = [];
    const stop = useDeviceStore.subscribe((s, p) =>
      writes.push(Object.keys(s).filter((k) => s[k as keyof typeof s] !== p[k as keyof typeof p])),
    );
    await useDeviceStore.getState().refreshConnection();
    stop();
    expect(mock.state.calls.map((c) => c.command).sort()).toEqual([
      "get_connection_quality", "get_connection_state", "get_network_status", "get_signaling_state",
    ]);
    expect(writes).toHaveLength(1);
    const state = useDeviceStore.getState();
    expect(state.signalingState).toBe("Connected");
    expect(state.networkStatus?.lan_online).toBe(true);
    expect(state.quality?.score).toBe(0);
  });

  it("a failing status command counts as null; the others are still written", async () => {
    mock.state.failures.get_network_status = "boom";
    mock.state.connection = { id: "c", session_id: "s", peer_device_id: "p", peer_name: "Peer" };
    await useDeviceStore.getState().refreshConnection();
    const state = useDeviceStore.getState();
    expect(state.networkStatus).toBeNull();
    expect(state.signalingState).toBe("Connected");
    expect(state.connection?.peer_name).toBe("Peer");
    expect(state.error).toBeNull();
  });

  it("a session the host ends as it starts is seen starting, then ending, and then stays ended", async () => {
    useNotificationStore.getState().clearAll();
    const stop = watchConnection();
    mock.state.connection = { id: "c", session_id: "s", peer_device_id: "p", peer_name: "Alfa", is_host: false };
    await useDeviceStore.getState().refreshConnection();
    expect(useDeviceStore.getState().connection?.peer_name).toBe("Alfa");
    mock.state.connection = null;
    mock.state.networkStatus = { ...(mock.state.networkStatus as object), last_session_end: { session_id: "s", reason: "remote" } };
    await useDeviceStore.getState().refreshConnection();
    await useDeviceStore.getState().refreshConnection();
    stop();
    expect(useDeviceStore.getState().connection).toBeNull();
    const entries = useNotificationStore.getState().items.map((n) => [n.kind, n.message]).reverse();
    expect(entries).toEqual([
      ["connected", "Alfa"],
      ["disconnected", "The remote computer ended the session"],
    ]);
  });

  it("a failing connection read writes nothing of the four and records the text", async () => {
    await useDeviceStore.getState().refreshConnection();
    const before = useDeviceStore.getState();
    mock.state.failures.get_connection_state = "Service unavailable";
    mock.state.signalingState = "Failed";
    await expect(useDeviceStore.getState().refreshConnection()).resolves.toBeUndefined();
    const after = useDeviceStore.getState();
    expect(after.error).toBe("Service unavailable");
    expect(after.signalingState).toBe("Connected");
    expect(after.networkStatus).toBe(before.networkStatus);
    expect(after.quality).toBe(before.quality);
  });
});
