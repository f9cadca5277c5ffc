import type { RouteObject } from "react-router";
import { ServersPage } from "./ServersPage";

/** The servers page. */
export const servers_routes: RouteObject[] = [{ path: "servers", element: <ServersPage /> }];
