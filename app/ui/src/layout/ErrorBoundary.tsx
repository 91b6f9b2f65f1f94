import { Component, type ReactNode } from "react";
import { RefreshCw } from "lucide-react";
import i18n from "../i18n";

interface State { error: Error | null }

// Drawn without the translation provider or motion: both sit inside the tree that failed.
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error): void {
    console.error("render failed:", error);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    const t = (key: string) => i18n.t(key);
    return (
      <div style={{ padding: 40 }}>
        <div className="error-state" role="alert">
          <h3 className="error-state-title">{t("applicationError")}</h3>
          <p className="error-state-message">{error.message || t("errorMessage")}</p>
          <button type="button" className="btn btn-secondary" style={{ marginTop: 16 }} onClick={() => this.setState({ error: null })}>
            <RefreshCw size={14} />
            {t("tryAgain")}
          </button>
        </div>
      </div>
    );
  }
}
