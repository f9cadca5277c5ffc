import { Check, ChevronRight, Cloud, HardDrive, X } from "lucide-react";
import { Link, useNavigate } from "react-router";
import { Badge } from "@/ui/Badge";
import { cn } from "@/ui/cn";
import {
  format_history_time,
  source_label,
  summarise_table_selections,
  type_badge_class,
  type HistoryRecord,
} from "./history_helpers";

export function TypeBadge({ type }: { type: string | undefined }) {
  return (
    <Badge variant="outline" className={cn("uppercase", type_badge_class(type))}>
      {(type ?? "").toUpperCase()}
    </Badge>
  );
}

function HistoryRow({ record, runningPort }: { record: HistoryRecord; runningPort: number | undefined }) {
  const navigate = useNavigate();
  const id = record.generationId ?? "";
  const open = () => navigate(`/history/${id}`);
  return (
    <tr
      className="cursor-pointer border-b hover:bg-muted/50 focus-visible:bg-muted/50 focus-visible:outline-none"
      tabIndex={0}
      onClick={open}
      onKeyDown={(e) => {
        if (e.key === "Enter") open();
      }}
    >
      <td className="whitespace-nowrap px-3 py-2">{format_history_time(record.createdAt)}</td>
      <td className="px-3 py-2">
        <TypeBadge type={record.generatorType} />
      </td>
      <td className="px-3 py-2">{record.dbKind}</td>
      <td className="px-3 py-2">{summarise_table_selections(record.tableSelections)}</td>
      <td className="px-3 py-2">
        {record.status === "success" ? (
          <span className="inline-flex items-center gap-1 text-green-700">
            <Check className="h-4 w-4" aria-hidden /> Success
          </span>
        ) : (
          <span className="inline-flex items-center gap-1 text-destructive" title={record.errorCode ?? undefined}>
            <X className="h-4 w-4" aria-hidden /> {record.errorCode ?? "Error"}
          </span>
        )}
        {runningPort !== undefined ? (
          <div className="mt-1">
            <Badge variant="outline" className="gap-1 border-green-300 text-green-700">
              <span className="h-1.5 w-1.5 rounded-full bg-green-500" aria-hidden />
              Running on {runningPort}
            </Badge>
          </div>
        ) : null}
      </td>
      <td className="px-3 py-2">
        <span className="inline-flex items-center gap-1">
          {record.source === "local" ? (
            <HardDrive className="h-4 w-4" aria-hidden />
          ) : (
            <Cloud className="h-4 w-4" aria-hidden />
          )}
          {source_label(record.source)}
        </span>
      </td>
      <td className="whitespace-nowrap px-3 py-2 text-right">
        <Link
          to={`/kessop?clone_from=${id}`}
          className="mr-2 text-primary underline underline-offset-4 hover:text-accent"
          onClick={(e) => e.stopPropagation()}
        >
          Clone to wizard
        </Link>
        <ChevronRight className="inline h-4 w-4 text-muted-foreground" aria-hidden />
      </td>
    </tr>
  );
}

export function HistoryTable({
  records,
  runningPorts,
}: {
  records: HistoryRecord[];
  runningPorts: Record<string, number>;
}) {
  return (
    <table className="w-full border-collapse text-sm">
      <thead>
        <tr className="border-b text-left text-muted-foreground">
          {["Created", "Type", "DB", "Tables", "Status", "Source"].map((h) => (
            <th key={h} className="px-3 py-2 font-medium">
              {h}
            </th>
          ))}
          <th className="w-8 px-3 py-2" />
        </tr>
      </thead>
      <tbody>
        {records.map((r) => (
          <HistoryRow key={r.generationId} record={r} runningPort={runningPorts[r.generationId ?? ""]} />
        ))}
      </tbody>
    </table>
  );
}
