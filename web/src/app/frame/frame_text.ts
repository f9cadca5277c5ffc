export const MAKER_NOTICE = "© 2026 Corvane Labs. All rights reserved.";

export const SIDEBAR_BREAKPOINT_PX = 1024;
export const SESSION_POLL_MS = 15_000;

export function avatar_letter(email: string | null): string {
  return email && email.length > 0 ? email.charAt(0).toUpperCase() : "D";
}

export function menu_name(email: string | null): string {
  return email ? email.split("@")[0]! : "Desktop User";
}
