// The page's one way to the native side: POST /__ipc/<command> on its own origin.
import { CommandError } from "./errors";

let base = "";

/** Tests point the bridge at a server of their own; the page always uses its own origin. */
export function setBridgeBase(url: string): void {
  base = url.replace(/\/$/, "");
}

async function post(command: string, args: Record<string, unknown>): Promise<Response> {
  const response = await fetch(`${base}/__ipc/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  if (response.status !== 200) {
    // The native side answers failures with a plain text; callers show it as it is.
    throw new CommandError(await response.text());
  }
  return response;
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const response = await post(command, args);
  const text = await response.text();
  return (text === "" ? null : JSON.parse(text)) as T;
}

/** For the frame command, whose answer is raw bytes rather than JSON. */
export async function invokeBytes(command: string, args: Record<string, unknown> = {}): Promise<ArrayBuffer> {
  const response = await post(command, args);
  return response.arrayBuffer();
}
