// Edits of the whole configuration object: one key of one section changes, the rest travels.
import type { AppConfig } from "./types";

export type Section = keyof AppConfig;

/** The keys of `S` that hold a switch. */
export type SwitchKey<S extends Section> = {
  [K in keyof AppConfig[S]]: AppConfig[S][K] extends boolean ? K : never;
}[keyof AppConfig[S]];

export function withKey<S extends Section, K extends keyof AppConfig[S]>(
  config: AppConfig,
  section: S,
  key: K,
  value: AppConfig[S][K],
): AppConfig {
  return { ...config, [section]: { ...config[section], [key]: value } };
}

/** withKey for a switch, whose value is a boolean in every section. */
export function withSwitch<S extends Section>(config: AppConfig, section: S, key: SwitchKey<S>, on: boolean): AppConfig {
  // The compiler cannot see through SwitchKey that the key holds a boolean.
  return withKey(config, section, key, on as AppConfig[S][SwitchKey<S>]);
}

export const QUALITY_PRESETS: Record<string, { fps: number; quality: number }> = {
  low: { fps: 20, quality: 70 },
  balanced: { fps: 24, quality: 80 },
  high: { fps: 30, quality: 85 },
  ultra: { fps: 30, quality: 90 },
};

export function withPreset(config: AppConfig, preset: string): AppConfig {
  const values = QUALITY_PRESETS[preset] ?? QUALITY_PRESETS.high;
  return {
    ...config,
    display: { ...config.display, quality_preset: preset, target_fps: values.fps, image_quality: values.quality },
  };
}

/** The typed frame rate; nothing readable, or 0, means the default 30. */
export function parseFps(text: string): number {
  const value = parseInt(text, 10);
  return Number.isNaN(value) || value === 0 ? 30 : value;
}
