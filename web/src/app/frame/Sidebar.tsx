import { Database, FileText, History, Server, type LucideIcon } from "lucide-react";
import { Link, useLocation } from "react-router";
import { is_live, useDrafts } from "@/lib/drafts/useDrafts";
import { cn } from "@/ui/cn";

export interface SidebarItem {
  title: string;
  route: string;
  icon: LucideIcon;
}

export const SIDEBAR_ITEMS: readonly SidebarItem[] = [
  { title: "Kessop", route: "/kessop", icon: Database },
  { title: "Drafts", route: "/drafts", icon: FileText },
  { title: "Servers", route: "/servers", icon: Server },
  { title: "History", route: "/history", icon: History },
];

/** Item counts shown beside sidebar entries; screens that own a count register it here. */
export type SidebarBadges = Partial<Record<string, number>>;

export function Sidebar({ badges = {} }: { badges?: SidebarBadges }) {
  const { pathname } = useLocation();
  return (
    <nav
      data-testid="app-sidebar"
      className="flex w-64 shrink-0 flex-col gap-1 border-r border-sidebar-border bg-sidebar p-3 text-sidebar-foreground"
    >
      <div className="px-2 pb-2 text-xs font-semibold uppercase tracking-wide opacity-70">Pelmora</div>
      {SIDEBAR_ITEMS.map((item) => {
        const count = badges[item.route] ?? 0;
        const Icon = item.icon;
        return (
          <Link
            key={item.route}
            to={item.route}
            className={cn(
              "flex items-center gap-2 rounded-md px-2 py-1.5 text-sm hover:bg-sidebar-accent",
              pathname === item.route && "bg-sidebar-accent font-medium",
            )}
          >
            <Icon className="h-4 w-4" />
            <span className="flex-1">{item.title}</span>
            {count > 0 ? (
              <span className="rounded-full bg-accent px-1.5 text-[10px] text-accent-foreground">{count}</span>
            ) : null}
          </Link>
        );
      })}
    </nav>
  );
}

/** The frame's sidebar, with the number of drafts not in the trash on "Drafts". */
export function FrameSidebar() {
  const { drafts } = useDrafts();
  return <Sidebar badges={{ "/drafts": drafts.filter(is_live).length }} />;
}
