import type { AnchorHTMLAttributes, MouseEvent } from "react";
import { backend } from "@/backend/client";

/** Opens an outside page in the system browser; the web view itself never navigates there. */
export function open_external(url: string): void {
  void backend.openExternalUrl(url).catch(() => undefined);
}

export function ExternalLink({ href, onClick, ...props }: AnchorHTMLAttributes<HTMLAnchorElement> & { href: string }) {
  return (
    <a
      href={href}
      onClick={(e: MouseEvent<HTMLAnchorElement>) => {
        e.preventDefault();
        onClick?.(e);
        open_external(href);
      }}
      {...props}
    />
  );
}
