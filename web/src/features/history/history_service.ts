// The page's adapter over the history commands: backend records become HistoryRecords.
import { backend } from "@/backend/client";
import {
  list_payload,
  map_list_reply,
  map_status_reply,
  map_sync_reply,
  to_history_record,
  type HistoryListResult,
  type HistoryQuery,
  type HistoryRecord,
  type HistoryStatus,
  type SyncResult,
} from "./history_helpers";

export const history_service = {
  async list(query: HistoryQuery): Promise<HistoryListResult> {
    return map_list_reply(await backend.history.list(list_payload(query)));
  },
  async get(id: string): Promise<HistoryRecord> {
    return to_history_record(await backend.history.get(id));
  },
  async remove(id: string): Promise<void> {
    await backend.history.delete(id);
  },
  async sync(): Promise<SyncResult> {
    return map_sync_reply(await backend.history.sync());
  },
  async status(): Promise<HistoryStatus> {
    return map_status_reply(await backend.status.snapshot());
  },
  signIn: () => backend.auth.cloud_signin(),
  signOut: () => backend.auth.cloud_signout(),
};
