import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button } from "@/ui/Button";
import { ApiError, error_sentence } from "./errors";

interface Props {
  children?: ReactNode;
  fallback?: ReactNode;
}

interface State {
  error: unknown;
  failed: boolean;
}

export const BOUNDARY_DEFAULT_MESSAGE = "An unexpected error occurred. If it persists, contact support.";

function messageOf(error: unknown): string {
  // An ApiError's message is its bare code; say it in the catalogue's words.
  if (error instanceof ApiError) return error_sentence(error);
  const m = error instanceof Error ? error.message : undefined;
  return typeof m === "string" && m.trim() !== "" ? m.trim() : BOUNDARY_DEFAULT_MESSAGE;
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("ErrorBoundary caught:", error, info.componentStack);
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    if (this.props.fallback !== undefined) return this.props.fallback;
    return (
      <div className="mx-auto flex max-w-xl flex-col gap-3 p-8">
        <h2 className="text-xl font-semibold">Something went wrong</h2>
        <p className="text-sm">{messageOf(this.state.error)}</p>
        <p className="text-sm text-muted-foreground">
          Try again, or go back a step and re-open this screen. If the problem continues, restart the app and contact
          support with the message above.
        </p>
        <div>
          <Button onClick={() => this.setState({ error: null, failed: false })}>Try again</Button>
        </div>
      </div>
    );
  }
}
