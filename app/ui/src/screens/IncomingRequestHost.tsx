import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { getPendingConnectionRequest, respondConnectionRequest } from "../lib/commands";
import { CommandError, errorText } from "../lib/errors";
import type { PendingRequest } from "../lib/types";
import { addNotification } from "../notifications/notificationStore";
import { notify, raiseWindow } from "../notifications/system";
import { useToastStore } from "../notifications/toastStore";

export const REQUEST_POLL_MS = 1000;
/** How long the words of an approval that came to nothing stay on screen: a sentence or two. */
export const FAILED_APPROVAL_TOAST_MS = 12_000;

/**
 * The incoming-request dialog: outside the router, for the whole life of the page, so that it
 * shows on every screen and over the setup wizard.
 */
export function IncomingRequestHost() {
  const { t } = useTranslation("remote");
  const [request, setRequest] = useState<PendingRequest | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const announced = useRef<string | null>(null);
  const rejectRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    let live = true;
    const poll = () => {
      getPendingConnectionRequest()
        .then((next) => {
          if (live) setRequest(next ?? null);
        })
        .catch(() => undefined);
    };
    poll();
    const timer = setInterval(poll, REQUEST_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const sessionId = request?.session_id ?? null;
  const peerName = request?.peer_name ?? "";

  useEffect(() => {
    if (sessionId === null || sessionId === announced.current) return;
    announced.current = sessionId;
    setError("");
    void raiseWindow();
    void notify(t("requestNotificationTitle"), t("requestNotificationBody", { name: peerName }));
    // Only a new request is announced; the name of the one on screen does not re-announce it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  useEffect(() => {
    if (sessionId === null) return;
    const previous = document.activeElement as HTMLElement | null;
    rejectRef.current?.focus();
    return () => previous?.focus?.();
  }, [sessionId]);

  if (!request) return null;

  const answer = async (accept: boolean) => {
    if (busy) return;
    setBusy(true);
    setError("");
    try {
      await respondConnectionRequest(request.session_id, accept);
      setRequest(null);
    } catch (failure) {
      // A refusal of the answer reads as the dialog's own text with the native side's words;
      // anything else as itself.
      const words = errorText(failure);
      setError(failure instanceof CommandError ? `${t("requestFailed")} ${words}` : words);
      // The native side has taken the request, so the next poll closes the dialog: an approval
      // that came to nothing is told past it, since the user expects a session.
      if (accept) {
        useToastStore.getState().add("error", t("requestFailed"), words, FAILED_APPROVAL_TOAST_MS);
        addNotification("error", t("requestFailed"), words);
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="modal-overlay connection-request-overlay" role="presentation">
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="connection-request-title">
        <div className="modal-header">
          <h2 className="modal-title" id="connection-request-title">{t("requestTitle")}</h2>
        </div>
        <div className="modal-body">
          <p>{t("requestBody", { name: request.peer_name })}</p>
          <div className="connection-request-meta">
            <div><span>{t("requestFrom")}</span><strong>{request.peer_name}</strong></div>
            <div><span>{t("requestAddress")}</span><strong>{request.peer_address}</strong></div>
            <div><span>{t("requestExpires", { seconds: request.expires_in_secs })}</span></div>
          </div>
          {error !== "" && <p className="input-error-text">{error}</p>}
        </div>
        <div className="modal-footer">
          <Button ref={rejectRef} variant="danger" disabled={busy} onClick={() => void answer(false)}>
            {busy ? t("requestWorking") : t("requestReject")}
          </Button>
          <Button disabled={busy} onClick={() => void answer(true)}>
            {busy ? t("requestWorking") : t("requestAccept")}
          </Button>
        </div>
      </div>
    </div>
  );
}
