import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { reset_servers_store } from "@/lib/servers/servers_store";

afterEach(() => {
  cleanup();
  // The servers list polls page-wide; no test leaves its timer behind.
  reset_servers_store();
  delete window.__CORVANE__;
  localStorage.clear();
});
