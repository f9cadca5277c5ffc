import { ApiError, build_error_report, error_report_file_name } from "./errors";

type Receiver = (error: ApiError) => void;
let receiver: Receiver | null = null;

/** The mounted report dialog registers here; a later mount replaces an earlier one. */
export function register_error_report_receiver(r: Receiver): () => void {
  receiver = r;
  return () => {
    if (receiver === r) receiver = null;
  };
}

export function open_error_report(error: ApiError): void {
  if (!receiver) {
    console.warn("No ErrorReportDialog mounted; Report click ignored", { code: error.code });
    return;
  }
  receiver(error);
}

export function download_error_report(error: ApiError, now: Date = new Date()): void {
  const text = JSON.stringify(build_error_report(error, now), null, 2);
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  try {
    const a = document.createElement("a");
    a.href = url;
    a.download = error_report_file_name(error, now.getTime());
    document.body.appendChild(a);
    a.click();
    a.remove();
  } finally {
    URL.revokeObjectURL(url);
  }
}
