import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { render } from "../test/render";
import { readRecentIds, useRecentIds, withRecentId } from "./useRecentIds";
import { useAsyncData, type AsyncData } from "./useAsyncData";

describe("recent addresses", () => {
  beforeEach(() => localStorage.clear());

  it.each([[null], ["{}"], ["abc"], ["\"123\""]])("stored %j reads as an empty list", (text) => {
    if (text !== null) localStorage.setItem("corvane-recent-ids", text);
    expect(readRecentIds()).toEqual([]);
  });

  it("trims, moves a repeat to the front, keeps 8 and ignores blanks", () => {
    const eight = ["1", "2", "3", "4", "5", "6", "7", "123456789"];
    expect(withRecentId(eight, "  123456789 ")).toEqual(["123456789", "1", "2", "3", "4", "5", "6", "7"]);
    expect(withRecentId(eight, "9")).toEqual(["9", "1", "2", "3", "4", "5", "6", "7"]);
    expect(withRecentId(eight, "   ")).toBe(eight);
  });

  it("the hook stores the list as JSON and shows it", async () => {
    localStorage.setItem("corvane-recent-ids", JSON.stringify(["111111111"]));
    let hook!: ReturnType<typeof useRecentIds>;
    function Probe() {
      hook = useRecentIds();
      return null;
    }
    const { unmount } = await render(<Probe />);
    expect(hook.recentIds).toEqual(["111111111"]);
    act(() => hook.addRecentId(" 222222222 "));
    expect(hook.recentIds).toEqual(["222222222", "111111111"]);
    expect(JSON.parse(localStorage.getItem("corvane-recent-ids")!)).toEqual(["222222222", "111111111"]);
    unmount();
  });
});

describe("async data", () => {
  it("loads on mount, reloads on a dependency change, and reports failures by message", async () => {
    let hook!: AsyncData<string>;
    let outcome: () => Promise<string> = async () => "first";
    function Probe({ dep }: { dep: number }) {
      hook = useAsyncData(() => outcome(), [dep]);
      return null;
    }
    const view = await render(<Probe dep={1} />);
    expect(hook).toMatchObject({ data: "first", loading: false, error: null });

    outcome = async () => { throw new Error("Database error: locked"); };
    await act(async () => view.root.render(<Probe dep={2} />));
    expect(hook).toMatchObject({ data: null, loading: false, error: "Database error: locked" });

    outcome = async () => { throw "plain text failure"; };
    let rejected: unknown;
    await act(async () => { await hook.refetch().catch((e) => { rejected = e; }); });
    expect(rejected).toBe("plain text failure");
    expect(hook.error).toBe("plain text failure");

    outcome = async () => "again";
    let resolved: unknown;
    await act(async () => { resolved = await hook.refetch(); });
    expect(resolved).toBe("again");
    expect(hook).toMatchObject({ data: "again", loading: false, error: null });
    view.unmount();
  });

  it("keeps the old data while reloading", async () => {
    let hook!: AsyncData<string>;
    let release!: (v: string) => void;
    let outcome: () => Promise<string> = async () => "old";
    function Probe() {
      hook = useAsyncData(() => outcome(), []);
      return null;
    }
    const view = await render(<Probe />);
    outcome = () => new Promise((resolve) => { release = resolve; });
    let pending!: Promise<string>;
    act(() => { pending = hook.refetch(); });
    expect(hook).toMatchObject({ data: "old", loading: true, error: null });
    await act(async () => { release("new"); await pending; });
    expect(hook.data).toBe("new");
    view.unmount();
  });
});
