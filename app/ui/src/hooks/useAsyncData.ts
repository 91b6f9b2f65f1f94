import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../lib/errors";

export interface AsyncData<T> {
  data: T | null;
  loading: boolean;
  error: string | null;
  refetch: () => Promise<T>;
}

export function useAsyncData<T>(load: () => Promise<T>, deps: readonly unknown[]): AsyncData<T> {
  const [state, setState] = useState<{ data: T | null; loading: boolean; error: string | null }>({
    data: null,
    loading: true,
    error: null,
  });
  // The latest loader is used, so callers may pass an inline function.
  const loadRef = useRef(load);
  loadRef.current = load;

  const refetch = useCallback(async () => {
    setState((s) => ({ ...s, loading: true, error: null }));
    try {
      const data = await loadRef.current();
      setState({ data, loading: false, error: null });
      return data;
    } catch (failure) {
      setState({ data: null, loading: false, error: errorText(failure) });
      throw failure;
    }
  }, []);

  useEffect(() => {
    // The failure stays visible through `error`.
    refetch().catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);

  return { ...state, refetch };
}
