import { act } from "react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { initI18n } from "../i18n";
import { useNotificationStore } from "../notifications/notificationStore";
import { useToastStore } from "../notifications/toastStore";
import { useBridgeServer } from "../test/bridgeServer";
import { render } from "../test/render";
import { useConnect, type ConnectOptions, type ConnectTarget } from "./useConnect";

describe("the connect flow", () => {
  const mock = useBridgeServer();
  beforeAll(() => initI18n());
  beforeEach(() => {
    useToastStore.setState({ toasts: [] });
    useNotificationStore.getState().clearAll();
  });

  /** Runs one attempt; returns what the user was told, where the page went and what happened in between. */
  async function attempt(target: ConnectTarget, options: Partial<ConnectOptions>) {
    const steps: string[] = [];
    let hook!: ReturnType<typeof useConnect>;
    let path = "";
    function Probe() {
      path = useLocation().pathname;
      hook = useConnect({
        successTitle: "Connected",
        failureTitle: "Connection failed",
        onStarted: (address) => steps.push(`started ${address}`),
        onOpened: () => steps.push("opened"),
        ...options,
      });
      return null;
    }
    const view = await render(
      <MemoryRouter initialEntries={["/"]}>
        <Routes><Route path="*" element={<Probe />} /></Routes>
      </MemoryRouter>,
    );
    await act(async () => hook.connect(target));
    const told = useToastStore.getState().toasts.map((toast) => [toast.type, toast.title, toast.message]);
    const noted = useNotificationStore.getState().items.map((item) => [item.kind, item.message]);
    const result = { told, noted, path, steps, connecting: hook.connecting, connectError: hook.connectError };
    view.unmount();
    return result;
  }

  it.each([
    ["a password is sent", { address: "10.0.0.9", password: "hunter22" }, { address: "10.0.0.9", password: "hunter22" }],
    ["no password leaves the key out", { address: "123456789", name: "Office" }, { address: "123456789" }],
  ])("%s", async (_name, target, args) => {
    await attempt(target, {});
    expect(mock.state.calls.filter((call) => call.command === "connect_to_device").map((call) => call.args)).toEqual([args]);
  });

  it("a success tells the user by name, then opens the session screen", async () => {
    const outcome = await attempt({ address: "123456789", name: "Office" }, { open: true });
    expect(outcome).toEqual({
      told: [["success", "Connected", "Office"]],
      noted: [],
      path: "/connect",
      steps: ["started 123456789", "opened"],
      connecting: false,
      connectError: null,
    });
  });

  it("an announced success waits for the shell's connection state and leaves its record to the watcher", async () => {
    const outcome = await attempt({ address: "123456789" }, { announce: true, successMessage: (address) => `with ${address}` });
    expect(mock.state.calls.map((call) => call.command).slice(0, 2)).toEqual(["connect_to_device", "get_connection_state"]);
    expect(outcome.told).toEqual([["success", "Connected", "with 123456789"]]);
    expect(outcome.noted).toEqual([]);
    expect(outcome.path).toBe("/");
  });

  it.each([
    ["a plain failure", false, []],
    ["an announced failure", true, [["error", "Authentication failed"]]],
  ])("%s shows the native text, stays and keeps it as the error", async (_name, announce, noted) => {
    mock.state.failures.connect_to_device = "Authentication failed";
    const outcome = await attempt({ address: "123456789" }, { announce, open: true });
    expect(outcome).toEqual({
      told: [["error", "Connection failed", "Authentication failed"]],
      noted,
      path: "/",
      steps: [],
      connecting: false,
      connectError: "Authentication failed",
    });
  });
});
