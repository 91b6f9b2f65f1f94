import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { initI18n } from "./i18n";
import { applyTheme, resolveTheme, storedTheme } from "./theme/theme";
import "./styles.css";

initI18n();
// Before the first render, so the first paint already has the right colours.
applyTheme(resolveTheme(storedTheme()));

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
