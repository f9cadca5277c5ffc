// Clears a generated result when an input changes, asking first while a preview server runs.
import { useCallback } from "react";

export interface InputChangeGuardOptions {
  isGenerated: boolean;
  previewRunning: boolean;
  onInvalidate: () => void;
  onConfirmNeeded: () => Promise<boolean>;
}

export type Guard = <T>(setter: (value: T) => void) => (value: T) => void;

/** Applies one guarded change; resolves with whether it was applied. */
export async function guarded_change<T>(
  opts: InputChangeGuardOptions,
  setter: (value: T) => void,
  value: T,
): Promise<boolean> {
  if (!opts.isGenerated) {
    setter(value);
    return true;
  }
  if (opts.previewRunning && !(await opts.onConfirmNeeded())) return false;
  setter(value);
  opts.onInvalidate();
  return true;
}

export function useInputChangeGuard(opts: InputChangeGuardOptions): { guard: Guard } {
  const { isGenerated, previewRunning, onInvalidate, onConfirmNeeded } = opts;
  const guard = useCallback<Guard>(
    (setter) => (value) => {
      void guarded_change({ isGenerated, previewRunning, onInvalidate, onConfirmNeeded }, setter, value);
    },
    [isGenerated, previewRunning, onInvalidate, onConfirmNeeded],
  );
  return { guard };
}
