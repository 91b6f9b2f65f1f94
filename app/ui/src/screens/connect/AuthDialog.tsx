import { Key } from "lucide-react";
import { useLayoutEffect } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { Input } from "../../components/Form";
import { Modal } from "../../components/Modal";
import type { NearbyDevice } from "../../lib/types";

export interface Credentials {
  mode: "password" | "otp";
  password: string;
  otp: string;
}

export const NO_CREDENTIALS: Credentials = { mode: "password", password: "", otp: "" };

const FIELD_ID = { password: "connect-password", otp: "connect-otp" } as const;

/** The secret the chosen tab holds; none when it is empty. */
export function typedSecret(credentials: Credentials): string | undefined {
  const typed = credentials.mode === "password" ? credentials.password : credentials.otp;
  return typed !== "" ? typed : undefined;
}

/** The address a target is reached at: its device address, else its IP. */
export function targetAddress(target: NearbyDevice): string {
  return target.address !== "" ? target.address : target.ip;
}

/** Asks for the password or one-time code of the chosen PC. */
export function AuthDialog({ open, target, credentials, onChange, connecting, enabled, onClose, onSubmit }: {
  open: boolean;
  target: NearbyDevice | null;
  credentials: Credentials;
  onChange: (change: Partial<Credentials>) => void;
  connecting: boolean;
  enabled: boolean;
  onClose: () => void;
  onSubmit: () => void;
}) {
  const { t } = useTranslation("remote");
  const { mode } = credentials;

  // The field shown on opening or on a tab change takes the focus with its kept text selected:
  // typing replaces the text, where a caret after it would add to it, and Connect alone still
  // sends it. Done as the field appears, so no key typed at once lands before the selection.
  useLayoutEffect(() => {
    const field = open ? document.getElementById(FIELD_ID[mode]) : null;
    if (!(field instanceof HTMLInputElement)) return;
    field.focus();
    field.select();
  }, [open, mode]);

  return (
    <Modal
      open={open}
      onClose={onClose}
      title={t("authenticateTitle")}
      footer={
        <>
          <Button variant="secondary" onClick={onClose}>{t("cancel", { ns: "common" })}</Button>
          <Button disabled={!enabled} onClick={onSubmit}>
            {connecting ? t("connecting") : t("connect")}
          </Button>
        </>
      }
    >
      {target && <p className="lan-auth-target">{target.name} · {targetAddress(target)}</p>}
      <div className="lan-auth-tabs">
        <button type="button" className={`lan-auth-tab${mode === "password" ? " active" : ""}`} onClick={() => onChange({ mode: "password" })}>
          <Key size={14} />
          {t("usePassword")}
        </button>
        <button type="button" className={`lan-auth-tab${mode === "otp" ? " active" : ""}`} onClick={() => onChange({ mode: "otp" })}>
          {t("useOtp")}
        </button>
      </div>
      {mode === "password" ? (
        <Input
          key="password"
          type="password"
          autoComplete="off"
          label={t("passwordLabel")}
          id={FIELD_ID.password}
          placeholder={t("passwordPlaceholder")}
          value={credentials.password}
          autoFocus
          onChange={(event) => onChange({ password: event.target.value })}
        />
      ) : (
        <Input
          key="otp"
          label={t("otpLabel")}
          id={FIELD_ID.otp}
          autoComplete="off"
          placeholder={t("otpPlaceholder")}
          value={credentials.otp}
          autoFocus
          onChange={(event) => onChange({ otp: event.target.value })}
        />
      )}
    </Modal>
  );
}
