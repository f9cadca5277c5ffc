import { useEffect } from "react";
import { BrowserRouter, useRoutes } from "react-router";
import { Toaster } from "sonner";
import { TermsGate } from "@/features/terms/TermsGate";
import { AppFrame } from "./frame/AppFrame";
import { PickupListener } from "./frame/PickupListener";
import { page_routes } from "./routes";

function Routed() {
  return useRoutes([
    {
      element: (
        <TermsGate>
          <AppFrame />
        </TermsGate>
      ),
      // Paths no page claims still show the frame, with an empty main area.
      children: [...page_routes, { path: "*", element: null }],
    },
  ]);
}

export const FIRST_RENDER_MARK = "corvane:first-render";

export function App() {
  // Read by the start-up benchmark.
  useEffect(() => {
    if (performance.getEntriesByName(FIRST_RENDER_MARK).length === 0) performance.mark(FIRST_RENDER_MARK);
  }, []);
  return (
    <BrowserRouter>
      <PickupListener />
      <Routed />
      {/* Below the 3.5rem header, so toasts never cover its controls. */}
      <Toaster position="top-right" theme="light" offset={{ top: "4.5rem", right: "1rem" }} />
    </BrowserRouter>
  );
}
