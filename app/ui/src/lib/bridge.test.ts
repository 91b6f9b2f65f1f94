import { describe, expect, it } from "vitest";
import { useBridgeServer } from "../test/bridgeServer";
import { invoke } from "./bridge";
import * as commands from "./commands";
import { CommandError } from "./errors";

describe("command bridge", () => {
  const mock = useBridgeServer();

  it("resolves with the JSON answer and sends the arguments as the body", async () => {
    await expect(commands.addAddressBookEntry("123456789", "Office")).resolves.toMatchObject({
      address: "123456789",
      name: "Office",
    });
    expect(mock.state.calls.at(-1)).toEqual({
      command: "add_address_book_entry",
      args: { address: "123456789", name: "Office" },
    });
  });

  it("rejects with an error whose message is the native side's plain text, unchanged", async () => {
    mock.state.failures.get_local_device = "Database error: Save device failed: disk I/O error";
    await expect(commands.getLocalDevice()).rejects.toStrictEqual(new CommandError("Database error: Save device failed: disk I/O error"));
    await expect(invoke("no_such_command")).rejects.toStrictEqual(new CommandError("command no_such_command not found"));
    await expect(commands.sendCtrlAltDel()).rejects.toStrictEqual(new CommandError("Ctrl+Alt+Del is not supported"));
  });

  it.each([
    ["connect without a password leaves the key out", () => commands.connectToDevice("123456789"), "connect_to_device", { address: "123456789" }],
    ["connect with a password", () => commands.connectToDevice("123456789", "pw"), "connect_to_device", { address: "123456789", password: "pw" }],
    ["history defaults to 50 rows", () => commands.listConnectionHistory(), "list_connection_history", { limit: 50 }],
    ["history with a limit", () => commands.listConnectionHistory(20), "list_connection_history", { limit: 20 }],
    ["respond uses camelCase keys", () => commands.respondConnectionRequest("SES-x", true), "respond_connection_request", { sessionId: "SES-x", accept: true }],
    ["key event", () => commands.sendKeyEvent("KeyA", 65, true), "send_key_event", { code: "KeyA", keyCode: 65, pressed: true }],
    ["no-argument command sends an empty object", () => commands.getNetworkStatus(), "get_network_status", {}],
  ])("%s", async (_name, call, command, args) => {
    await call();
    expect(mock.state.calls.at(-1)).toEqual({ command, args });
  });

  it("hands the frame command's bytes back unchanged, and its failure as an error with the text", async () => {
    const frame = Buffer.from([0xff, 0xd8, 0x00, 0x7b, 0x22, 0xff, 0xd9]);
    mock.state.frame = frame;
    expect(new Uint8Array(await commands.getCaptureFrame())).toEqual(new Uint8Array(frame));
    mock.state.frame = null;
    await expect(commands.getCaptureFrame()).rejects.toStrictEqual(new CommandError("No frame available"));
  });

  it.each([
    ["an array", '[{"timestamp":"2026-07-11T10:00:00Z","category":"System","action":"start"}]', 1],
    ["an empty array", "[]", 0],
    ["an object that is not an array", '{"entries":[]}', 0],
  ])("audit export of %s", async (_name, text, length) => {
    mock.state.auditText = text;
    const entries = await commands.exportAuditLogs();
    expect(Array.isArray(entries)).toBe(true);
    expect(entries).toHaveLength(length);
  });

  it("audit export that is not JSON rejects", async () => {
    mock.state.auditText = "not json";
    await expect(commands.exportAuditLogs()).rejects.toThrow();
  });
});
