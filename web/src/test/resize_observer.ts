import { vi } from "vitest";

/** jsdom has no ResizeObserver; Radix parts measure themselves through one. */
export function stub_resize_observer(): void {
  vi.stubGlobal(
    "ResizeObserver",
    class {
      observe() {}
      unobserve() {}
      disconnect() {}
    },
  );
}
