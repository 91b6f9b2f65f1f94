import { m } from "motion/react";
import {
  Camera, Circle, Clipboard, FolderOpen, Keyboard, Maximize, MessageSquare, Minimize, Monitor, PhoneOff, Power,
  type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { useTranslation } from "react-i18next";
import { errorText } from "../lib/errors";
import {
  disconnectSession, getCaptureFrame, sendCtrlAltDel, sendKeyEvent, sendMouseButton, sendMouseMove,
} from "../lib/commands";
import type { ConnectionInfo } from "../lib/types";
import { addNotification } from "../notifications/notificationStore";
import { useToast } from "../notifications/toastStore";
import { startFrameLoop } from "../session/frameLoop";
import { HeldKeys, hostButton, InputQueue, isTextTarget, mapToFrame, MoveThrottle } from "../session/input";
import { useDeviceStore } from "../stores/deviceStore";

const ignore = () => undefined;

/** True while the store still holds the connection with this id. */
function stillConnected(id: string): boolean {
  return useDeviceStore.getState().connection?.id === id;
}

export function screenshotName(now: number): string {
  return `corvane-${now}.png`;
}

function ToolbarButton({ icon: Icon, label, onClick, disabled, danger, active }: {
  icon: LucideIcon;
  label: string;
  onClick?: () => void;
  disabled?: boolean;
  danger?: boolean;
  active?: boolean;
}) {
  const { t } = useTranslation();
  const classes = ["session-toolbar-btn"];
  if (danger) classes.push("danger");
  if (active) classes.push("active");
  return (
    <button
      type="button"
      className={classes.join(" ")}
      aria-label={label}
      title={disabled ? `${label} — ${t("notAvailableYet")}` : label}
      disabled={disabled}
      onClick={disabled ? undefined : onClick}
    >
      <Icon size={15} />
      <span className="session-toolbar-label">{label}</span>
    </button>
  );
}

export function SessionView({ connection }: { connection: ConnectionInfo }) {
  const { t } = useTranslation("remote");
  const toast = useToast();
  const navigate = useNavigate();
  const pageRef = useRef<HTMLDivElement>(null);
  const viewportRef = useRef<HTMLDivElement>(null);
  const imageRef = useRef<HTMLImageElement>(null);
  const [frame, setFrame] = useState<string | null>(null);
  const [fullscreen, setFullscreen] = useState(false);
  const throttle = useRef(new MoveThrottle());
  // Cleared the moment the view knows its session is over; nothing is sent after that.
  const inputLive = useRef(false);

  const viewer = !connection.is_host;
  const { id } = connection;

  useEffect(() => {
    if (!viewer) return;
    return startFrameLoop({ fetchFrame: getCaptureFrame, show: setFrame });
  }, [id, viewer]);

  const heldKeys = useRef(new HeldKeys());
  const inputQueue = useRef(new InputQueue());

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
  }, [id, viewer, releaseHeld]);

  useEffect(() => {
    const onChange = () => setFullscreen(document.fullscreenElement !== null);
    document.addEventListener("fullscreenchange", onChange);
    return () => document.removeEventListener("fullscreenchange", onChange);
  }, []);

  const mapEvent = (clientX: number, clientY: number) => {
    const image = imageRef.current;
    if (!image) return null;
    return mapToFrame(clientX, clientY, image.getBoundingClientRect(), image.naturalWidth, image.naturalHeight);
  };

  const onMove = (event: React.MouseEvent) => {
    if (!viewer || !inputLive.current) return;
    const point = mapEvent(event.clientX, event.clientY);
    if (point && throttle.current.take(point, performance.now())) inputQueue.current.move(() => sendMouseMove(point.x, point.y));
  };

  const onButton = (event: React.MouseEvent, pressed: boolean) => {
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

  const toggleFullscreen = async () => {
    if (document.fullscreenElement) {
      await document.exitFullscreen().catch(ignore);
      return;
    }
    try {
      if (!pageRef.current?.requestFullscreen) throw new Error("no fullscreen");
      await pageRef.current.requestFullscreen();
    } catch {
      setFullscreen((value) => !value);
    }
  };

  const disconnect = async () => {
    if (document.fullscreenElement) await document.exitFullscreen().catch(ignore);
    try {
      // Keys go up on the host while the session still carries them.
      releaseHeld();
      inputLive.current = false;
      await disconnectSession();
      toast.info(t("disconnectTitle"), t("disconnectMessage"));
      addNotification("disconnected", t("disconnected", { ns: "notifications" }), t("disconnectMessage"));
      void useDeviceStore.getState().refreshConnection();
      navigate("/");
    } catch (failure) {
      inputLive.current = stillConnected(id);
      toast.error(t("disconnectFailedTitle"), errorText(failure));
    }
  };

  const screenshot = () => {
    if (!frame) {
      toast.warning(t("screenshot"), t("waitingFrames"));
      return;
    }
    const failed = () => toast.error(t("screenshot"), t("screenshotFailed"));
    const image = new Image();
    image.onerror = failed;
    image.onload = () => {
      const canvas = document.createElement("canvas");
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const context = canvas.getContext("2d");
      if (!context || canvas.width === 0 || canvas.height === 0) {
        failed();
        return;
      }
      context.drawImage(image, 0, 0);
      const link = document.createElement("a");
      link.href = canvas.toDataURL("image/png");
      link.download = screenshotName(Date.now());
      document.body.appendChild(link);
      link.click();
      link.remove();
      toast.success(t("screenshot"), t("screenshotSaved"));
    };
    image.src = frame;
  };

  const ctrlAltDel = async () => {
    try {
      await sendCtrlAltDel();
      toast.success(t("ctrlAltDelTitle"), t("ctrlAltDelMessage"));
    } catch {
      toast.error(t("ctrlAltDelTitle"), t("ctrlAltDelFailed"));
    }
  };

  const notYet = t("notAvailableYet", { ns: "common" });

  return (
    <div ref={pageRef} className={`session-page${fullscreen ? " fullscreen" : ""}`}>
      <m.div className="session-toolbar" initial={{ opacity: 0, y: -8 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.25 }}>
        <div className="session-toolbar-brand">
          <span className="session-toolbar-status" />
          <span className="session-toolbar-peer">
            <Monitor size={16} />
            <span className="session-toolbar-peer-name">{connection.peer_name}</span>
            <span className="session-toolbar-role">{connection.is_host ? t("hostMode") : t("viewerMode")}</span>
          </span>
        </div>
        <div className="session-toolbar-scroll">
          <div className="session-toolbar-group">
            <ToolbarButton
              icon={fullscreen ? Minimize : Maximize}
              label={fullscreen ? t("exitFullscreen") : t("fullscreen")}
              active={fullscreen}
              onClick={() => void toggleFullscreen()}
            />
            <ToolbarButton icon={PhoneOff} label={t("disconnect")} danger onClick={() => void disconnect()} />
          </div>
          <div className="session-toolbar-group">
            <ToolbarButton icon={Clipboard} label={t("clipboard")} disabled />
            <ToolbarButton icon={MessageSquare} label={t("chat")} onClick={() => navigate("/chat")} />
            <ToolbarButton icon={FolderOpen} label={t("fileTransfer")} onClick={() => navigate("/transfers")} />
          </div>
          <div className="session-toolbar-group">
            <label className="session-monitor-select" title={`${t("monitorSelection")} — ${notYet}`}>
              <Monitor size={14} />
              <span className="session-toolbar-label">{t("monitorSelection")}</span>
              <select disabled value="0" aria-label={t("monitorSelection")}>
                <option value="0">{t("monitor", { index: 1 })}</option>
              </select>
            </label>
            <ToolbarButton icon={Camera} label={t("screenshot")} onClick={screenshot} />
            <ToolbarButton icon={Circle} label={t("recordSession")} disabled />
          </div>
          <div className="session-toolbar-group">
            <ToolbarButton icon={Power} label={t("restartRemotePc")} disabled />
            <ToolbarButton icon={Keyboard} label={t("ctrlAltDel")} onClick={() => void ctrlAltDel()} />
          </div>
        </div>
      </m.div>
      <div className="session-body">
        <div
          ref={viewportRef}
          className={`session-viewport${viewer ? "" : " host"}`}
          tabIndex={viewer ? 0 : undefined}
          onMouseMove={onMove}
          onMouseDown={(event) => onButton(event, true)}
          onMouseUp={(event) => onButton(event, false)}
          onContextMenu={(event) => {
            if (viewer) event.preventDefault();
          }}
        >
          {frame ? (
            <img ref={imageRef} src={frame} alt={t("remoteScreenAlt", { ns: "common" })} draggable={false} />
          ) : (
            <div className="session-placeholder">
              <Monitor size={64} />
              <p>{t("waitingFrames")}</p>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
