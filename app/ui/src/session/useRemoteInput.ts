// The viewer's keys and pointer, sent to the host while the view's session lasts.
import { useCallback, useEffect, useRef, type MouseEvent, type RefObject, type SyntheticEvent } from "react";
import { sendKeyEvent, sendMouseButton, sendMouseMove } from "../lib/commands";
import { useDeviceStore } from "../stores/deviceStore";
import { HeldKeys, hostButton, InputQueue, isTextTarget, mapToFrame, MoveThrottle } from "./input";

/** True while the store still holds the connection with this id. */
export function stillConnected(id: string): boolean {
  return useDeviceStore.getState().connection?.id === id;
}

export function useRemoteInput(id: string, viewer: boolean, viewportRef: RefObject<HTMLDivElement | null>, imageRef: RefObject<HTMLImageElement | null>) {
  const throttle = useRef(new MoveThrottle());
  // Cleared the moment the view knows its session is over; nothing is sent after that.
  const inputLive = useRef(false);
  const heldKeys = useRef(new HeldKeys());
  const inputQueue = useRef(new InputQueue());
  // The size of the frame on screen. The image's own size reads 0 from the moment its source
  // changes to the next frame until that frame has loaded, which is a good part of the time.
  const frameSize = useRef<{ width: number; height: number } | null>(null);

  const releaseHeld = useCallback(() => {
    if (inputLive.current && stillConnected(id)) {
      heldKeys.current.releaseAll((code, keyCode, pressed) =>
        inputQueue.current.send(() => sendKeyEvent(code, keyCode, pressed)));
    } else {
      heldKeys.current.forget();
    }
  }, [id]);

  useEffect(() => {
    if (!viewer) return;
    inputLive.current = true;
    const held = heldKeys.current;
    viewportRef.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (!inputLive.current || isTextTarget(event.target)) return;
      event.preventDefault();
      event.stopPropagation();
      const pressed = event.type === "keydown";
      const code = event.code ?? "";
      const keyCode = event.keyCode || 0;
      if (pressed) held.press(code, keyCode);
      else held.release(code, keyCode);
      inputQueue.current.send(() => sendKeyEvent(code, keyCode, pressed),
        (failure) => console.error("send_key_event failed", failure));
    };
    const onBlur = () => releaseHeld();
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("keyup", onKey, true);
    window.addEventListener("blur", onBlur);
    return () => {
      releaseHeld();
      inputLive.current = false;
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("keyup", onKey, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [id, viewer, releaseHeld, viewportRef]);

  const mapEvent = (clientX: number, clientY: number) => {
    const image = imageRef.current;
    if (!image) return null;
    const size = frameSize.current ?? { width: image.naturalWidth, height: image.naturalHeight };
    return mapToFrame(clientX, clientY, image.getBoundingClientRect(), size.width, size.height);
  };

  const onFrameLoad = (event: SyntheticEvent<HTMLImageElement>) => {
    const image = event.currentTarget;
    if (image.naturalWidth > 0 && image.naturalHeight > 0) {
      frameSize.current = { width: image.naturalWidth, height: image.naturalHeight };
    }
  };

  const onMove = (event: MouseEvent) => {
    if (!viewer || !inputLive.current) return;
    const point = mapEvent(event.clientX, event.clientY);
    if (point && throttle.current.take(point, performance.now())) inputQueue.current.move(() => sendMouseMove(point.x, point.y));
  };

  const onButton = (event: MouseEvent, pressed: boolean) => {
    if (!viewer || !inputLive.current) return;
    if (pressed) viewportRef.current?.focus();
    event.preventDefault();
    const point = mapEvent(event.clientX, event.clientY);
    if (point) {
      throttle.current.record(point, performance.now());
      inputQueue.current.send(() => sendMouseMove(point.x, point.y));
    }
    inputQueue.current.send(() => sendMouseButton(hostButton(event.button), pressed));
  };

  /** Before ending the session: keys go up on the host while it still carries them, then input stops. */
  const stop = () => {
    releaseHeld();
    inputLive.current = false;
  };

  /** After a failed end: input goes on while the session does. */
  const resume = () => {
    inputLive.current = stillConnected(id);
  };

  return { onMove, onButton, onFrameLoad, stop, resume };
}
