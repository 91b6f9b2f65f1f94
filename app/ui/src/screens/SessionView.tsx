import { Monitor } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { disconnectSession, getCaptureFrame, sendCtrlAltDel } from "../lib/commands";
import { errorText } from "../lib/errors";
import type { ConnectionInfo } from "../lib/types";
import { endingByUser } from "../notifications/connectionWatcher";
import { useToast } from "../notifications/toastStore";
import { startFrameLoop } from "../session/frameLoop";
import { saveScreenshot } from "../session/screenshot";
import { useRemoteInput } from "../session/useRemoteInput";
import { useDeviceStore } from "../stores/deviceStore";
import { SessionToolbar } from "./session/SessionToolbar";

const ignore = () => undefined;

export function SessionView({ connection }: { connection: ConnectionInfo }) {
  const { t } = useTranslation("remote");
  const toast = useToast();
  const pageRef = useRef<HTMLDivElement>(null);
  const viewportRef = useRef<HTMLDivElement>(null);
  const imageRef = useRef<HTMLImageElement>(null);
  const [frame, setFrame] = useState<string | null>(null);
  const [fullscreen, setFullscreen] = useState(false);

  const viewer = !connection.is_host;
  const { id } = connection;

  useEffect(() => {
    if (!viewer) return;
    return startFrameLoop({ fetchFrame: getCaptureFrame, show: setFrame });
  }, [id, viewer]);

  const input = useRemoteInput(id, viewer, viewportRef, imageRef);

  useEffect(() => {
    const onChange = () => setFullscreen(document.fullscreenElement !== null);
    document.addEventListener("fullscreenchange", onChange);
    return () => document.removeEventListener("fullscreenchange", onChange);
  }, []);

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
      input.stop();
      endingByUser(true);
      await disconnectSession();
      toast.info(t("disconnectTitle"), t("disconnectMessage"));
      // The session is gone: the screen leaves it as it leaves any ended session.
      useDeviceStore.setState({ connection: null });
      void useDeviceStore.getState().refreshConnection();
    } catch (failure) {
      endingByUser(false);
      input.resume();
      toast.error(t("disconnectFailedTitle"), errorText(failure));
    }
  };

  const screenshot = () => {
    if (!frame) {
      toast.warning(t("screenshot"), t("waitingFrames"));
      return;
    }
    saveScreenshot(frame).then(
      () => toast.success(t("screenshot"), t("screenshotSaved")),
      () => toast.error(t("screenshot"), t("screenshotFailed")),
    );
  };

  const ctrlAltDel = async () => {
    try {
      await sendCtrlAltDel();
      toast.success(t("ctrlAltDelTitle"), t("ctrlAltDelMessage"));
    } catch {
      toast.error(t("ctrlAltDelTitle"), t("ctrlAltDelFailed"));
    }
  };

  return (
    <div ref={pageRef} className={`session-page${fullscreen ? " fullscreen" : ""}`}>
      <SessionToolbar
        connection={connection}
        fullscreen={fullscreen}
        onToggleFullscreen={() => void toggleFullscreen()}
        onDisconnect={() => void disconnect()}
        onScreenshot={screenshot}
        onCtrlAltDel={() => void ctrlAltDel()}
      />
      <div className="session-body">
        <div
          ref={viewportRef}
          className={`session-viewport${viewer ? "" : " host"}`}
          tabIndex={viewer ? 0 : undefined}
          onMouseMove={input.onMove}
          onMouseDown={(event) => input.onButton(event, true)}
          onMouseUp={(event) => input.onButton(event, false)}
          onContextMenu={(event) => {
            if (viewer) event.preventDefault();
          }}
        >
          {frame ? (
            <img ref={imageRef} src={frame} onLoad={input.onFrameLoad} alt={t("remoteScreenAlt", { ns: "common" })} draggable={false} />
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
