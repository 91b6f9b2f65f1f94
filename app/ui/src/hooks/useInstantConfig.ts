import { useState } from "react";
import { errorText } from "../lib/errors";
import { getConfig, updateConfig } from "../lib/commands";
import type { AppConfig } from "../lib/types";
import { useAsyncData, type AsyncData } from "./useAsyncData";

export interface InstantConfig {
  loaded: AsyncData<AppConfig>;
  /** What the switches show: the copy last sent until its save succeeds, else the loaded one. */
  shown: AppConfig | null;
  change: (edit: (config: AppConfig) => AppConfig) => Promise<void>;
}

/**
 * A configuration whose every change is saved at once. A failed save leaves the change on show,
 * so the switch does not jump back under the user's pointer; the error goes to `onFailure`.
 */
export function useInstantConfig(onSaved: () => void, onFailure: (text: string) => void): InstantConfig {
  const loaded = useAsyncData(getConfig, []);
  const [pending, setPending] = useState<AppConfig | null>(null);
  const shown = pending ?? loaded.data;

  const change = async (edit: (config: AppConfig) => AppConfig) => {
    if (!shown) return;
    const next = edit(shown);
    setPending(next);
    try {
      await updateConfig(next);
    } catch (failure) {
      onFailure(errorText(failure));
      return;
    }
    setPending(null);
    onSaved();
    await loaded.refetch().catch(() => undefined);
  };

  return { loaded, shown, change };
}
