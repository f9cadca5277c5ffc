import { Search } from "lucide-react";
import type { InputHTMLAttributes } from "react";
import { Input } from "./Input";

/** A search box with its icon, growing to fill a filter row. */
export function SearchField(props: InputHTMLAttributes<HTMLInputElement>) {
  return (
    <div className="relative min-w-[16rem] flex-1">
      <Search className="pointer-events-none absolute left-2.5 top-3 h-4 w-4 text-muted-foreground" aria-hidden />
      <Input className="pl-8" {...props} />
    </div>
  );
}
