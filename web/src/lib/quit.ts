import { invoke } from "@/backend/shell";

// Quitting goes straight through the shell: its failure is the shell's raw text, not an ApiError.
export async function quit_app(): Promise<void> {
  try {
    await invoke("app_quit");
  } catch {
    console.warn("app quit not available; close via OS controls");
  }
}
