import type { RouteObject } from "react-router";
import { useLocation, useParams } from "react-router";
import { CloudPickupPage } from "./CloudPickupPage";
import { PickupRunPage } from "./PickupRunPage";

// Each visit starts with fresh state, also when only the pickup id changes.
function RunPage() {
  const { genId } = useParams();
  const { key } = useLocation();
  return <PickupRunPage key={`${genId}:${key}`} />;
}

/** The cloud pickup landing and run pages. */
export const pickup_routes: RouteObject[] = [
  { path: "cloud-pickup/:genId", element: <CloudPickupPage /> },
  { path: "cloud-pickup/:genId/run", element: <RunPage /> },
];
