import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import {
  applyTheme, isTheme, resolveTheme, storedTheme, THEME_KEY, watchSystemTheme,
  type ResolvedTheme, type Theme,
} from "./theme";

interface ThemeContextValue {
  theme: Theme;
  resolvedTheme: ResolvedTheme;
  setTheme: (theme: Theme) => void;
  syncThemeFromConfig: (theme: unknown) => void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setTheme] = useState<Theme>(storedTheme);
  const resolvedTheme = useMemo(() => resolveTheme(theme), [theme]);

  useEffect(() => {
    applyTheme(resolvedTheme);
    try {
      localStorage.setItem(THEME_KEY, theme);
    } catch {
      // Without storage the theme lasts for this page only.
    }
  }, [theme, resolvedTheme]);

  useEffect(() => {
    if (theme !== "system") return;
    return watchSystemTheme(() => applyTheme(resolveTheme("system")));
  }, [theme]);

  const syncThemeFromConfig = useCallback((value: unknown) => {
    if (isTheme(value)) setTheme(value);
  }, []);

  const value = useMemo(
    () => ({ theme, resolvedTheme, setTheme, syncThemeFromConfig }),
    [theme, resolvedTheme, syncThemeFromConfig],
  );
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const context = useContext(ThemeContext);
  if (!context) throw new Error("useTheme must be used within ThemeProvider");
  return context;
}
