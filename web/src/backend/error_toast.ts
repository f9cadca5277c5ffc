import { toast } from "sonner";
import { open_error_report } from "./error_report";
import { DEFAULT_ERROR_TITLE, describe_error } from "./errors";

/** Shows one error toast for a failure; screens pass their own fallback title. */
export function show_error_toast(error: unknown, fallbackTitle: string = DEFAULT_ERROR_TITLE): void {
  const { title, description, detail, report } = describe_error(error, fallbackTitle);
  toast.error(title, {
    description: detail ? `${description} (${detail})` : description,
    ...(report ? { action: { label: "Report", onClick: () => open_error_report(report) } } : {}),
  });
}
