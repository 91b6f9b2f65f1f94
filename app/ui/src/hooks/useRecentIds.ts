import { useCallback, useState } from "react";

const KEY = "corvane-recent-ids";
const LIMIT = 8;

export function readRecentIds(): string[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(KEY) ?? "");
    return Array.isArray(parsed) ? (parsed as string[]) : [];
  } catch {
    return [];
  }
}

export function withRecentId(list: string[], id: string): string[] {
  const text = id.trim();
  if (text === "") return list;
  return [text, ...list.filter((entry) => entry !== text)].slice(0, LIMIT);
}

export function useRecentIds() {
  const [recentIds, setRecentIds] = useState<string[]>(readRecentIds);
  const addRecentId = useCallback((id: string) => {
    setRecentIds((old) => {
      const next = withRecentId(old, id);
      if (next !== old) localStorage.setItem(KEY, JSON.stringify(next));
      return next;
    });
  }, []);
  return { recentIds, addRecentId };
}
