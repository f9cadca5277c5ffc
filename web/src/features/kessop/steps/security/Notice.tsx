import type { ReactNode } from "react";
import { cn } from "@/ui/cn";

const tones = {
  info: "border-sky-300 bg-sky-50 text-sky-900",
  warning: "border-amber-300 bg-amber-50 text-amber-900",
  destructive: "border-destructive/40 bg-destructive/10 text-destructive",
  muted: "border-border bg-muted/50 text-muted-foreground",
};

/** A boxed line of guidance in the wizard's steps. */
export function Notice({
  tone = "info",
  icon,
  role,
  className,
  children,
}: {
  tone?: keyof typeof tones;
  icon?: ReactNode;
  role?: string;
  className?: string;
  children: ReactNode;
}) {
  return (
    <div
      role={role}
      className={cn("flex items-start gap-2 rounded-md border px-3 py-2 text-sm", tones[tone], className)}
    >
      {icon ? <span className="mt-0.5 shrink-0">{icon}</span> : null}
      <div>{children}</div>
    </div>
  );
}
