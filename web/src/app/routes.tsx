import type { RouteObject } from "react-router";
import { docs_routes } from "@/features/docs/routes";
import { drafts_routes } from "@/features/drafts/routes";
import { history_routes } from "@/features/history/routes";
import { kessop_routes } from "@/features/kessop/routes";
import { pickup_routes } from "@/features/pickup/routes";
import { servers_routes } from "@/features/servers/routes";
import { ServerTab } from "@/features/servers/ServerTab";
import { testers_routes } from "@/features/testers/routes";

/**
 * The pages rendered in the frame's main area. Each feature owns its list, so screens add routes
 * without touching each other; a path that no route matches shows the frame with an empty main area.
 */
export const page_routes: RouteObject[] = [
  ...drafts_routes,
  ...kessop_routes,
  ...history_routes(ServerTab),
  ...servers_routes,
  ...testers_routes,
  ...docs_routes,
  ...pickup_routes,
];
