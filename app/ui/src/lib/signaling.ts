// The signalling server as the page sees it: whether this computer is reachable through it, and
// the check on its URL.
import staleSignaling from "./staleSignaling.json";
import type { NetworkStatus } from "./types";

/** Connected to the signalling server and registered there. */
export function signalingRegistered(status: NetworkStatus | null): boolean {
  return !!status && status.signaling_state === "Connected" && status.registered;
}

/** Peers can reach this computer: through the signalling server, or on the LAN. */
export function serverOnline(status: NetworkStatus | null): boolean {
  return signalingRegistered(status) || !!status?.lan_online;
}

/** "LanReady" -> "Lan Ready": state names are shown as words. */
export function stateLabel(state: string): string {
  return state.replace(/([A-Z])/g, " $1").trim();
}

// Plain ws:// signalling is allowed only to this machine; the native side refuses the rest too,
// but the settings screen says so before anything is saved.

function ipv4Loopback(host: string): boolean {
  const parts = host.split(".");
  if (parts.length !== 4) return false;
  // Dotted decimal only, without leading zeros, as the native address parser reads it.
  if (!parts.every((part) => /^(0|[1-9]\d{0,2})$/.test(part) && Number(part) <= 255)) return false;
  return parts[0] === "127";
}

function ipv6Loopback(host: string): boolean {
  const halves = host.toLowerCase().split("::");
  if (halves.length > 2) return false;
  const groups = (text: string) => (text === "" ? [] : text.split(":"));
  const head = groups(halves[0]);
  const tail = halves.length === 2 ? groups(halves[1]) : [];
  if (![...head, ...tail].every((group) => /^[0-9a-f]{1,4}$/.test(group))) return false;
  const fill = 8 - head.length - tail.length;
  if (halves.length === 2 ? fill < 1 : fill !== 0) return false;
  const all = [...head, ...Array<string>(fill).fill("0"), ...tail].map((group) => parseInt(group, 16));
  return all.slice(0, 7).every((value) => value === 0) && all[7] === 1;
}

/** The host part of a URL's authority, brackets of an IPv6 literal removed; null when unreadable. */
export function urlHost(url: string): string | null {
  const match = /^[a-z][a-z0-9+.-]*:\/\/([^/?#]*)/i.exec(url);
  if (!match) return null;
  const authority = match[1].slice(match[1].lastIndexOf("@") + 1);
  if (authority.startsWith("[")) {
    const end = authority.indexOf("]");
    return end < 0 ? null : authority.slice(1, end);
  }
  return authority.replace(/:\d*$/, "");
}

export function isLoopbackHost(host: string): boolean {
  return host.toLowerCase() === "localhost" || ipv4Loopback(host) || ipv6Loopback(host);
}

/** True when the URL is plain ws:// to a host other than this machine. */
export function isPlainRemoteSignaling(url: string): boolean {
  if (!/^ws:/i.test(url.trim())) return false;
  const host = urlHost(url.trim());
  return host === null || !isLoopbackHost(host);
}

// What the native repair of stored settings takes for a stale address and replaces with the
// built-in server, at start-up and on every save: these texts anywhere in the URL, byte for
// byte, or a URL starting with the built-in server's plain ws:// form. A native test holds
// the file to the native list.
const { parts: STALE_PARTS, prefix: STALE_PREFIX } = staleSignaling;

/** The part of `url` that makes the native repair replace it; null when it is kept. */
export function replacedSignalingPart(url: string): string | null {
  const part = STALE_PARTS.find((stale) => url.includes(stale));
  if (part !== undefined) return part;
  return url.startsWith(STALE_PREFIX) ? STALE_PREFIX : null;
}

export type SignalingUrlProblem =
  | "signalingReplaced" | "signalingNoScheme" | "signalingNoHost" | "signalingPlainRemote";

/**
 * Why the settings screen refuses a signalling URL before saving it (the key of its text), in
 * the native side's order: one the repair would replace (the native side repairs before it
 * checks), the scheme, the server, then plain ws:// to another machine. An empty URL means no
 * server.
 */
export function signalingUrlProblem(url: string): SignalingUrlProblem | null {
  if (url === "") return null;
  if (replacedSignalingPart(url) !== null) return "signalingReplaced";
  if (!/^wss?:\/\//i.test(url)) return "signalingNoScheme";
  if (!urlHost(url.trim())) return "signalingNoHost";
  if (isPlainRemoteSignaling(url)) return "signalingPlainRemote";
  return null;
}
