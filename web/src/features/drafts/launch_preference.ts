// "Always resume my last draft on open", kept in local storage.
import { useEffect, useState } from "react";

export const RESUME_MODE_KEY = "corvane_kessop_resume_mode";
export const LAUNCHPREF_CHANGE = "launchpref:change";
export type LaunchPreference = "ide" | "dashboard";

export const read_preference = (raw: string | null | undefined): LaunchPreference =>
  raw === "ide" ? "ide" : "dashboard";

export const launch_preference = {
  get(): LaunchPreference {
    try {
      return read_preference(localStorage.getItem(RESUME_MODE_KEY));
    } catch {
      return "dashboard";
    }
  },
  set(value: LaunchPreference): void {
    try {
      localStorage.setItem(RESUME_MODE_KEY, value);
    } catch {
      // Storage refused: the switch still follows the event below for this visit.
    }
    window.dispatchEvent(new CustomEvent(LAUNCHPREF_CHANGE, { detail: value }));
  },
};

/** The preference and its setter; follows writes of this window and of other windows. */
export function useLaunchPreference(): [LaunchPreference, (value: LaunchPreference) => void] {
  const [value, setValue] = useState<LaunchPreference>(launch_preference.get);
  useEffect(() => {
    const reread = () => setValue(launch_preference.get());
    window.addEventListener("storage", reread);
    window.addEventListener(LAUNCHPREF_CHANGE, reread);
    return () => {
      window.removeEventListener("storage", reread);
      window.removeEventListener(LAUNCHPREF_CHANGE, reread);
    };
  }, []);
  return [value, launch_preference.set];
}
