import type { AnchorHTMLAttributes, MouseEvent } from "react";
import { backend } from "@/backend/client";
import { cn } from "@/ui/cn";

/** Opens an outside page in the system browser; the web view itself never navigates there. */
export function open_external(url: string): void {
  void backend.openExternalUrl(url).catch(() => undefined);
}

// Underlined at rest, so a link reads as one without hovering; the ring shows keyboard focus.
const LINK_LOOK =
  "underline underline-offset-4 hover:decoration-2 rounded-sm focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring";

export function ExternalLink({
  href,
  onClick,
  className,
  ...props
}: AnchorHTMLAttributes<HTMLAnchorElement> & { href: string }) {
  return (
    <a
      href={href}
      className={cn(LINK_LOOK, className)}
      onClick={(e: MouseEvent<HTMLAnchorElement>) => {
        e.preventDefault();
        onClick?.(e);
        open_external(href);
      }}
      {...props}
    />
  );
}
