import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Inbox } from "lucide-react";
import { initI18n } from "../i18n";
import { ErrorBoundary } from "../layout/ErrorBoundary";
import { downloadCsv } from "../lib/download";
import { render } from "../test/render";
import { ContextMenu } from "./ContextMenu";
import { AsyncContent, DataTable, EmptyState, ProgressBar } from "./Display";
import { Input, Select } from "./Form";
import { Modal } from "./Modal";

initI18n();
afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("form controls", () => {
  it("derives the id from the label and ties the label to it", async () => {
    const { container } = await render(<Input label="Display name" />);
    const input = container.querySelector("input")!;
    expect(input.id).toBe("display-name");
    expect(container.querySelector("label")!.htmlFor).toBe("display-name");
  });

  it("shows only the error when there is an error and a hint", async () => {
    const { container } = await render(<Input label="Name" error="Required" hint="Shown to peers" />);
    expect(container.querySelector(".input-error-text")!.textContent).toBe("Required");
    expect(container.querySelector(".input-hint")).toBeNull();
    expect(container.querySelector("input")!.className).toBe("input input-error");
  });

  it("a select lists its options under the same id rule", async () => {
    const { container } = await render(<Select label="Quality  preset" options={[{ value: "a", label: "A" }, { value: "b", label: "B" }]} />);
    expect(container.querySelector("select")!.id).toBe("quality-preset");
    expect(container.querySelectorAll("option")).toHaveLength(2);
  });
});

describe("display components", () => {
  it.each([[140, "100%"], [-5, "0%"], [42.5, "42.5%"]])("progress %d fills %s", async (value, width) => {
    const { container } = await render(<ProgressBar value={value} />);
    expect((container.querySelector(".qx-progress-fill") as HTMLElement).style.width).toBe(width);
  });

  it("async content: loading, error, nothing for null unless nullable, else the data", async () => {
    const draw = (d: string | null) => <b>{d ?? "none"}</b>;
    const cases: [Parameters<typeof AsyncContent<string>>[0], string][] = [
      [{ loading: true, error: null, data: null, onRetry: () => {}, children: draw }, "Loading..."],
      [{ loading: false, error: "Database error: locked", data: "x", onRetry: () => {}, children: draw }, "Something went wrongDatabase error: lockedTry Again"],
      [{ loading: false, error: null, data: null, onRetry: () => {}, children: draw }, ""],
      [{ loading: false, error: null, data: null, nullable: true, onRetry: () => {}, children: draw }, "none"],
      [{ loading: false, error: null, data: "rows", onRetry: () => {}, children: draw }, "rows"],
    ];
    for (const [props, text] of cases) {
      const view = await render(<AsyncContent {...props} />);
      expect(view.container.textContent).toBe(text);
      view.unmount();
    }
  });

  it("a table without rows shows the default empty text; rows are clickable with a handler", async () => {
    const columns = [{ key: "n", header: "Name", render: (r: { n: string }) => r.n }];
    const empty = await render(<DataTable columns={columns} data={[]} rowKey={(r) => r.n} />);
    expect(empty.container.textContent).toBe("No data available");
    const clicked: string[] = [];
    const full = await render(<DataTable columns={columns} data={[{ n: "a" }, { n: "b" }]} rowKey={(r) => r.n} onRowClick={(r) => clicked.push(r.n)} />);
    const rows = full.container.querySelectorAll("tbody tr");
    expect(rows[1].className).toBe("clickable");
    act(() => (rows[1] as HTMLElement).click());
    expect(clicked).toEqual(["b"]);
  });

  it("empty state shows its action only with both a label and a handler", async () => {
    const a = await render(<EmptyState icon={Inbox} title="Nothing" actionLabel="Add" />);
    expect(a.container.querySelector("button")).toBeNull();
    const b = await render(<EmptyState icon={Inbox} title="Nothing" actionLabel="Add" onAction={() => {}} />);
    expect(b.container.querySelector("button")!.textContent).toBe("Add");
  });
});

describe("modal dialog", () => {
  it("closes on the overlay, its close button and Escape, but not on a click inside", async () => {
    const onClose = vi.fn();
    await render(<Modal open onClose={onClose} title="Rename"><input aria-label="name" /></Modal>);
    const overlay = document.querySelector(".modal-overlay") as HTMLElement;
    act(() => (document.querySelector(".modal-body") as HTMLElement).click());
    expect(onClose).not.toHaveBeenCalled();
    act(() => overlay.click());
    act(() => (document.querySelector('[aria-label="Close"]') as HTMLElement).click());
    act(() => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(onClose).toHaveBeenCalledTimes(3);
    expect(document.querySelector(".modal")!.getAttribute("aria-modal")).toBe("true");
  });

  it("focuses the first field, keeps Tab inside and gives the focus back when closed", async () => {
    const opener = document.createElement("button");
    document.body.appendChild(opener);
    opener.focus();
    const footer = <><button>Cancel</button><button>Save</button></>;
    const view = await render(<Modal open onClose={() => {}} title="Rename" footer={footer}><input aria-label="name" /></Modal>);
    await act(async () => new Promise((r) => requestAnimationFrame(() => r(undefined))));
    const input = document.querySelector("input")!;
    expect(document.activeElement).toBe(input);
    const save = Array.from(document.querySelectorAll("button")).find((b) => b.textContent === "Save")!;
    save.focus();
    act(() => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", cancelable: true })));
    expect(document.activeElement).toBe(document.querySelector('[aria-label="Close"]'));
    act(() => view.root.render(<Modal open={false} onClose={() => {}} title="Rename" />));
    expect(document.activeElement).toBe(opener);
  });
});

describe("context menu", () => {
  it("runs an item then closes; any scroll or outside click closes it", async () => {
    const onClose = vi.fn();
    const onItem = vi.fn();
    await render(<ContextMenu x={10} y={20} items={[{ id: "a", label: "Copy", onClick: onItem }]} onClose={onClose} />);
    const menu = document.querySelector(".qx-context-menu") as HTMLElement;
    expect([menu.style.left, menu.style.top]).toEqual(["10px", "20px"]);
    act(() => (menu.querySelector("button") as HTMLElement).click());
    expect([onItem.mock.calls.length, onClose.mock.calls.length]).toEqual([1, 1]);
    const list = document.createElement("div");
    document.body.appendChild(list);
    act(() => void list.dispatchEvent(new Event("scroll")));
    act(() => document.body.click());
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});

describe("error boundary", () => {
  it("replaces the tree with the fallback, and Try Again renders it anew", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    function Screen() {
      if (fail) throw new Error("Cannot read the table");
      return <p>fine</p>;
    }
    const { container } = await render(<ErrorBoundary><Screen /></ErrorBoundary>);
    expect(container.textContent).toBe("Application ErrorCannot read the tableTry Again");
    fail = false;
    act(() => container.querySelector("button")!.click());
    expect(container.textContent).toBe("fine");
  });
});

describe("download", () => {
  it("saves a CSV under its name and releases the object address 1000 ms later", async () => {
    vi.useFakeTimers();
    const blobs: Blob[] = [];
    URL.createObjectURL = vi.fn((blob: Blob) => { blobs.push(blob); return "blob:csv-1"; });
    URL.revokeObjectURL = vi.fn();
    const clicks: HTMLAnchorElement[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) { clicks.push(this); });
    downloadCsv("corvane-history.csv", ["Peer"], [["=1+1"]]);
    expect(clicks[0].download).toBe("corvane-history.csv");
    expect(blobs[0].type).toBe("text/csv;charset=utf-8");
    expect(await blobs[0].text()).toBe('"Peer"\n"\'=1+1"');
    vi.advanceTimersByTime(999);
    expect(URL.revokeObjectURL).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:csv-1");
  });
});
