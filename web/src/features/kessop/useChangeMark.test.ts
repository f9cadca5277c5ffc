import { renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { default_wizard_state, wizard_state_keys, type WizardState } from "@/lib/wizard/wizard_state";
import { useChangeMark } from "./useChangeMark";

const base = default_wizard_state();
const mount = () =>
  renderHook(({ w }: { w: WizardState }) => useChangeMark(w, wizard_state_keys), { initialProps: { w: base } });

describe("useChangeMark", () => {
  it("stays while no key changes, also for a new record with the same values", () => {
    const { result, rerender } = mount();
    const first = result.current;
    rerender({ w: { ...base } });
    expect(result.current).toBe(first);
  });

  // The autosave depends on this mark: every key a draft holds must move it.
  it.each(wizard_state_keys)("moves when %s changes", (key) => {
    const { result, rerender } = mount();
    const before = result.current;
    const value = base[key];
    const other =
      typeof value === "number"
        ? value + 1
        : typeof value === "boolean"
          ? !value
          : typeof value === "string"
            ? `${value}x`
            : {};
    rerender({ w: { ...base, [key]: other } as WizardState });
    expect(result.current).not.toBe(before);
  });

  it("ignores keys outside the list", () => {
    const { result, rerender } = mount();
    const before = result.current;
    rerender({ w: { ...base, extra: 1 } as WizardState });
    expect(result.current).toBe(before);
  });
});
