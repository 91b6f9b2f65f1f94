import { describe, expect, it } from "vitest";
import { useBridgeServer } from "../test/bridgeServer";
import { sendNotification } from "./system";

const bridge = useBridgeServer();

describe("system notifications", () => {
  it("hand the shell a peer's name as typed, markup characters and all", async () => {
    const cases = [
      { title: "Ann & Bob", body: "Ann & Bob (123 456 789) wants to connect" },
      { title: "<b>Lab</b>", body: "x < y > z &amp; already" },
      { title: "Plain", body: "" },
    ];
    for (const { title, body } of cases) await sendNotification(title, body);
    const sent = bridge.state.calls.filter((call) => call.command === "notification_send").map((call) => call.args);
    expect(sent).toEqual(cases);
  });
});
