// Open, Stop and Restart of a listed server, shared by the header pill, the servers page and the
// history's server tab. Failures reach the user as toasts.
import { toast } from "sonner";
import { backend } from "@/backend/client";
import { show_error_toast } from "@/backend/error_toast";
import { ApiError } from "@/backend/errors";
import { open_external } from "../ExternalLink";
import { entry_id, known_port, local_url, type ServerEntry } from "./server_entry";
import { note_started, note_stopped, servers_store } from "./servers_store";

const refresh = () => servers_store.getState().refresh();

/** Opens the server's root in the system browser; nothing without a port. */
export function open_server(e: ServerEntry): void {
  const port = known_port(e.port);
  if (port !== null) open_external(local_url(port));
}

export async function stop_server(e: ServerEntry): Promise<boolean> {
  const id = entry_id(e);
  try {
    await backend.servers.stop({ generationId: id });
  } catch (err) {
    show_error_toast(err, "Failed to stop server");
    return false;
  }
  note_stopped(id);
  void refresh();
  return true;
}

export async function restart_server(e: ServerEntry): Promise<boolean> {
  try {
    note_started(await backend.servers.restart({ generationId: entry_id(e) }));
  } catch (err) {
    show_error_toast(err, "Failed to restart server");
    return false;
  }
  toast.success("Server restarted");
  void refresh();
  return true;
}

/** A start that failed; a server that cannot reach its database says so in the database's words. */
export function show_start_failure(e: unknown): void {
  const unreachable = e instanceof ApiError && e.code === "servers.database_unreachable";
  show_error_toast(unreachable ? new ApiError("db.unreachable", e.details) : e, "Failed to start server");
}
