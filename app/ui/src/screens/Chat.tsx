import { Check, CheckCheck, Copy, MessageSquare, Paperclip, Send, Smile } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { AsyncContent, EmptyState, ErrorState, PageHeader, Spinner } from "../components/Display";
import { useAsyncData } from "../hooks/useAsyncData";
import { errorText } from "../lib/errors";
import { getActiveSession, getChatMessages, sendChatMessage } from "../lib/commands";
import { formatTime } from "../lib/format";
import type { ChatMessage } from "../lib/types";
import { useToast } from "../notifications/toastStore";

export const CHAT_POLL_MS = 2000;
export const EMOJI = ["👍", "😀", "🎉", "✅", "❤️", "🔥", "👋", "💻", "📁", "🚀"];

// Outlives the screen, so own bubbles stay own after leaving and coming back.
let localSenderId: string | null = null;

export function Chat() {
  const { t } = useTranslation("chat");
  const session = useAsyncData(getActiveSession, []);
  return (
    <div className="page chat-page">
      <PageHeader title={t("title")} subtitle={t("subtitle")} />
      <AsyncContent loading={session.loading} error={session.error} data={session.data} nullable onRetry={() => void session.refetch().catch(() => undefined)} loadingLabel={t("checkingSession")}>
        {(active) =>
          active ? <ChatArea sessionId={active.id} /> : (
            <div className="page-card">
              <EmptyState icon={MessageSquare} title={t("noSession")} description={t("noSessionHint")} />
            </div>
          )
        }
      </AsyncContent>
    </div>
  );
}

function ChatArea({ sessionId }: { sessionId: string }) {
  const { t } = useTranslation("chat");
  const toast = useToast();
  const [messages, setMessages] = useState<ChatMessage[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [input, setInput] = useState("");
  const [sending, setSending] = useState(false);
  const [emojiOpen, setEmojiOpen] = useState(false);
  const [me, setMe] = useState(localSenderId);
  const sendingRef = useRef(false);
  // The text as last typed or sent: a key handled before the next render must not send
  // again what was just sent.
  const inputRef = useRef(input);
  inputRef.current = input;
  const liveRef = useRef(true);
  const endRef = useRef<HTMLDivElement>(null);

  const read = useCallback(async () => {
    try {
      const list = await getChatMessages(sessionId);
      if (!liveRef.current) return;
      setMessages(list);
      setError(null);
    } catch (failure) {
      if (liveRef.current) setError(errorText(failure));
    }
  }, [sessionId]);

  useEffect(() => {
    liveRef.current = true;
    void read();
    const timer = setInterval(() => void read(), CHAT_POLL_MS);
    return () => {
      liveRef.current = false;
      clearInterval(timer);
    };
  }, [read]);

  const count = messages?.length ?? 0;
  useEffect(() => {
    endRef.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [count]);

  const send = async () => {
    const content = inputRef.current.trim();
    if (content === "" || sendingRef.current) return;
    sendingRef.current = true;
    setSending(true);
    try {
      const sent = await sendChatMessage(sessionId, content);
      localSenderId = typeof sent.sender_id === "string" ? sent.sender_id : null;
      setMe(localSenderId);
      inputRef.current = "";
      setInput("");
      void read();
    } catch (failure) {
      toast.error(t("sendFailed"), errorText(failure));
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  };

  const copy = async (message: ChatMessage) => {
    try {
      await navigator.clipboard.writeText(message.content);
      toast.success(t("copyMessage"), t("messageCopied"));
    } catch {
      toast.error(t("copyMessage"), t("copyFailed", { ns: "common" }));
    }
  };

  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      void send();
    }
  };

  let body;
  if (messages === null) {
    body = error ? <ErrorState message={error} onRetry={() => void read()} /> : (
      <div className="async-loading"><Spinner size="lg" label={t("loadingMessages")} /></div>
    );
  } else if (messages.length === 0) {
    body = <div className="qx-empty-inline">{t("emptyMessages")}</div>;
  } else {
    body = messages.map((message) => {
      const mine = me !== null && message.sender_id === me;
      return (
        <div
          key={message.id}
          className={`chat-bubble ${mine ? "mine" : "theirs"}`}
          onContextMenu={(event) => {
            event.preventDefault();
            void copy(message);
          }}
        >
          {!mine && <div className="chat-bubble-sender">{message.sender_name}</div>}
          <div className="chat-bubble-text">{message.content}</div>
          <div className="chat-bubble-meta">
            <span>{formatTime(message.sent_at)}</span>
            {mine && (
              <span className={`chat-read${message.read === true ? " read" : ""}`}>
                {message.read === true ? <CheckCheck size={12} /> : <Check size={12} />}
              </span>
            )}
            <button type="button" className="chat-copy-btn" aria-label={t("copyMessage")} title={t("copyMessage")} onClick={() => void copy(message)}>
              <Copy size={11} />
            </button>
          </div>
        </div>
      );
    });
  }

  const blank = input.trim() === "";
  return (
    <div className="chat-layout">
      <div className="chat-main">
        <div className="chat-header-bar">
          <div>
            <strong>{t("sessionChat")}</strong>
            <div className="chat-header-sub">{t("sessionChatSubtitle")}</div>
          </div>
        </div>
        <div className="chat-messages">
          {body}
          <div ref={endRef} />
        </div>
        <div className="chat-composer">
          <div className="chat-composer-input">
            {emojiOpen && (
              <div className="chat-emoji-panel">
                {EMOJI.map((emoji) => (
                  <button key={emoji} type="button" className="chat-emoji-btn" onClick={() => setInput((text) => text + emoji)}>{emoji}</button>
                ))}
              </div>
            )}
            <input className="input" placeholder={t("placeholder")} aria-label={t("placeholder")} value={input} onChange={(event) => setInput(event.target.value)} onKeyDown={onKey} />
          </div>
          <div className="chat-composer-actions">
            <button type="button" className="qx-icon-btn" aria-label={t("emojiPicker")} aria-pressed={emojiOpen} onClick={() => setEmojiOpen((open) => !open)}>
              <Smile size={18} />
            </button>
            <span title={`${t("attachFile")} — ${t("notAvailableYet", { ns: "common" })}`}>
              <button type="button" className="qx-icon-btn" aria-label={t("attachFile")} disabled><Paperclip size={18} /></button>
            </span>
            <button type="button" className="btn btn-primary chat-send-btn" aria-label={t("send")} disabled={sending || blank} onClick={() => void send()}>
              <Send size={16} />
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
