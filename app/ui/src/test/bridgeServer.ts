// Points the page's bridge at a real loopback server running the mock command table.
import { afterAll, beforeAll, beforeEach } from "vitest";
// @ts-expect-error plain JavaScript module shared with the browser tests
import { defaultState, startServer } from "../../e2e/mock-server.mjs";
import { setBridgeBase } from "../lib/bridge";

export interface MockState {
  [key: string]: unknown;
  failures: Record<string, string>;
  calls: { command: string; args: Record<string, unknown> }[];
}

export function useBridgeServer(): { state: MockState } {
  const holder = { state: defaultState() as MockState };
  let server: { url: string; close: () => Promise<void>; state: MockState };
  beforeAll(async () => {
    server = await startServer({ state: holder.state });
    setBridgeBase(server.url);
  });
  beforeEach(() => {
    // A fresh table for each test, kept in the same object the server reads.
    const fresh = defaultState() as MockState;
    for (const key of Object.keys(holder.state)) delete holder.state[key];
    Object.assign(holder.state, fresh);
  });
  afterAll(async () => {
    await server.close();
  });
  return holder;
}
