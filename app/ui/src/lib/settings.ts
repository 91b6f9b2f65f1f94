// Edits of the whole configuration object: one key of one section changes, the rest travels.
import type { AppConfig } from "./types";

export type Section = keyof AppConfig;

export function withKey(config: AppConfig, section: Section, key: string, value: unknown): AppConfig {
  return { ...config, [section]: { ...config[section], [key]: value } };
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
