import { createStore } from "zustand/vanilla";
import type { MetadataPair } from "./case_store";
import type { GrpcService } from "./grpc_helpers";

export interface Frame {
  index: number;
  payload: unknown;
  received_at: number;
}

export interface Outcome {
  status: string;
  error?: string;
  duration_ms: number;
  frames: Frame[];
}

/** Paths of the files chosen in the TLS dialog; only paths, the files stay where they are. */
export interface TlsFiles {
  ca_cert_path?: string;
  client_cert_path?: string;
  client_key_path?: string;
}

export interface TesterState {
  targetUrl: string;
  connectionId: string | null;
  connecting: boolean;
  connectError: string | null;
  services: GrpcService[];
  selectedMethod: string | null;
  requestJson: string;
  /** The template last put into the editor: replaced by the next method's while unedited. */
  templateJson: string | null;
  requestSchema: unknown;
  metadata: MetadataPair[];
  deadlineMs: number;
  tlsEnabled: boolean;
  tlsFiles: TlsFiles;
  lastOutcome: Outcome | null;
  invoking: boolean;
  set: (patch: Partial<TesterState>) => void;
}

/** One store per mounted tester, never shared. */
export function make_tester_store() {
  return createStore<TesterState>((set) => ({
    targetUrl: "",
    connectionId: null,
    connecting: false,
    connectError: null,
    services: [],
    selectedMethod: null,
    requestJson: "{}",
    templateJson: null,
    requestSchema: null,
    metadata: [],
    deadlineMs: 5000,
    tlsEnabled: false,
    tlsFiles: {},
    lastOutcome: null,
    invoking: false,
    set: (patch) => set(patch),
  }));
}

export type TesterStore = ReturnType<typeof make_tester_store>;
