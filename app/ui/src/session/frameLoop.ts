// Pulls the newest remote frame once per display refresh, never two requests at a time.

export interface FrameLoopDeps {
  fetchFrame: () => Promise<ArrayBuffer | null | undefined>;
  show: (url: string | null) => void;
  requestFrame?: (callback: () => void) => number;
  cancelFrame?: (handle: number) => void;
  createUrl?: (blob: Blob) => string;
  revokeUrl?: (url: string) => void;
}

export function frameType(bytes: Uint8Array): string {
  return bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 ? "image/jpeg" : "image/webp";
}

/** Starts the loop; the returned function stops it and releases the frame on screen. */
export function startFrameLoop(deps: FrameLoopDeps): () => void {
  const requestFrame = deps.requestFrame ?? ((cb: () => void) => requestAnimationFrame(cb));
  const cancelFrame = deps.cancelFrame ?? ((handle: number) => cancelAnimationFrame(handle));
  const createUrl = deps.createUrl ?? ((blob: Blob) => URL.createObjectURL(blob));
  const revokeUrl = deps.revokeUrl ?? ((url: string) => URL.revokeObjectURL(url));
  let alive = true;
  let inFlight = false;
  let current: string | null = null;
  let handle = 0;

  const fetchOne = async () => {
    inFlight = true;
    try {
      const buffer = await deps.fetchFrame();
      if (!alive || !buffer || buffer.byteLength === 0) return;
      const bytes = new Uint8Array(buffer);
      const url = createUrl(new Blob([bytes], { type: frameType(bytes) }));
      const previous = current;
      current = url;
      deps.show(url);
      if (previous) revokeUrl(previous);
    } catch {
      // A missing frame is normal between host frames; the last picture stays.
    } finally {
      inFlight = false;
    }
  };

  const tick = () => {
    if (!alive) return;
    if (!inFlight) void fetchOne();
    handle = requestFrame(tick);
  };
  handle = requestFrame(tick);

  return () => {
    alive = false;
    cancelFrame(handle);
    if (current) revokeUrl(current);
    current = null;
    deps.show(null);
  };
}
