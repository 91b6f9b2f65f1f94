import { Component, type ReactNode } from "react";
import { ErrorState } from "../components/Display";
import i18n from "../i18n";

interface State { error: Error | null }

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
    // The translation provider sits inside the failed tree; the texts come from the instance.
    return (
      <div style={{ padding: 40 }}>
        <ErrorState
          title={i18n.t("applicationError")}
          message={error.message || i18n.t("errorMessage")}
          onRetry={() => this.setState({ error: null })}
        />
      </div>
    );
  }
}
