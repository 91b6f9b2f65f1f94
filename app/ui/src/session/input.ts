// Turning the viewer's pointer and keys into what the host expects.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

/**
 * Maps a page position over the letterboxed image to a pixel of the remote frame, or null
 * when it falls on a band, outside, or the image has no size yet.
 */
export function mapToFrame(clientX: number, clientY: number, box: Box, naturalWidth: number, naturalHeight: number): Point | null {
  if (naturalWidth <= 0 || naturalHeight <= 0 || box.width <= 0 || box.height <= 0) return null;
  const scale = Math.min(box.width / naturalWidth, box.height / naturalHeight);
  const drawnWidth = naturalWidth * scale;
  const drawnHeight = naturalHeight * scale;
  const left = box.left + (box.width - drawnWidth) / 2;
  const top = box.top + (box.height - drawnHeight) / 2;
  // Math.round takes halves upward, which is what the host's pixel grid expects.
  const x = Math.round(((clientX - left) / drawnWidth) * naturalWidth);
  const y = Math.round(((clientY - top) / drawnHeight) * naturalHeight);
  if (x < 0 || y < 0 || x >= naturalWidth || y >= naturalHeight) return null;
  return { x, y };
}

export const MOVE_INTERVAL_MS = 10;

/** One move per interval, and never the position that was sent last. */
export class MoveThrottle {
  private last: Point | null = null;
  private lastAt = Number.NEGATIVE_INFINITY;

  /** True when the move should go out; it is then recorded as sent. */
  take(point: Point, now: number): boolean {
    if (this.last && this.last.x === point.x && this.last.y === point.y) return false;
    if (now - this.lastAt < MOVE_INTERVAL_MS) return false;
    this.record(point, now);
    return true;
  }

  /** A click's position goes out regardless and counts as the last move. */
  record(point: Point, now: number): void {
    this.last = point;
    this.lastAt = now;
  }
}

/** Moves waiting beyond this are dropped: a newer position supersedes them. */
export const MAX_WAITING_MOVES = 8;

/**
 * The viewer's input commands, one at a time and in the order given. Each bridge call is a
 * task of its own on the native side, so two sent together can apply in either order: a
 * click's button would then land before its move, and a key's release before its press.
 */
export class InputQueue {
  private tail: Promise<void> = Promise.resolve();
  private waitingMoves = 0;

  /** Sends after everything queued before it; a failure does not hold up what follows. */
  send(call: () => Promise<unknown>, onError: (failure: unknown) => void = () => undefined): void {
    this.tail = this.tail.then(call).then(() => undefined, onError);
  }

  /** A pointer move, dropped when enough are already waiting. */
  move(call: () => Promise<unknown>): void {
    if (this.waitingMoves >= MAX_WAITING_MOVES) return;
    this.waitingMoves += 1;
    this.send(() => {
      this.waitingMoves -= 1;
      return call();
    });
  }
}

/** Browser button numbers to the host's: main 0 -> left 0, middle 1 -> 2, secondary 2 -> right 1. */
export function hostButton(browserButton: number): number {
  if (browserButton === 1) return 2;
  if (browserButton === 2) return 1;
  return browserButton;
}

export type SendKey = (code: string, keyCode: number, pressed: boolean) => unknown;

/** Keys pressed on the viewer whose release the host has not seen yet. */
export class HeldKeys {
  private held = new Set<string>();

  static identity(code: string, keyCode: number): string {
    return code !== "" ? code : `vk:${keyCode}`;
  }

  press(code: string, keyCode: number): void {
    this.held.add(HeldKeys.identity(code, keyCode));
  }

  release(code: string, keyCode: number): void {
    this.held.delete(HeldKeys.identity(code, keyCode));
  }

  get size(): number {
    return this.held.size;
  }

  /** Sends a key-up for each held key and forgets them all. */
  releaseAll(send: SendKey): void {
    const keys = [...this.held];
    this.held.clear();
    for (const key of keys) {
      if (key.startsWith("vk:")) {
        const number = Number.parseInt(key.slice(3), 10);
        send("", Number.isFinite(number) ? number : 0, false);
      } else {
        send(key, 0, false);
      }
    }
  }

  /** The session is gone: a release now would land on this computer's own input. */
  forget(): void {
    this.held.clear();
  }
}

/** Key events typed into the page's own fields stay on the page. */
export function isTextTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest('input, textarea, select, [contenteditable="true"]') !== null;
}
