import type { ReactNode } from "react";
import { Card, CardContent, CardHeader, CardTitle } from "@/ui/Card";
import { table_names_of, type HistoryRecord } from "./history_helpers";
import { TypeBadge } from "./HistoryTable";

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex gap-3 py-1 text-sm">
      <span className="w-[100px] shrink-0 text-muted-foreground">{label}</span>
      <span className="min-w-0 flex-1">{children}</span>
    </div>
  );
}

const code = "rounded bg-muted px-1 py-0.5 font-mono text-xs";

export function HistoryInfoCard({ record }: { record: HistoryRecord }) {
  const tables = table_names_of(record.tableSelections);
  return (
    <Card>
      <CardHeader>
        <CardTitle>Info</CardTitle>
      </CardHeader>
      <CardContent>
        <Row label="Generation ID">
          <code className={code}>{record.generationId}</code>
        </Row>
        <Row label="Created">{record.createdAt}</Row>
        <Row label="API Type">
          <TypeBadge type={record.generatorType} />
        </Row>
        <Row label="DB">{record.dbKind}</Row>
        <Row label="Tables">{tables.length > 0 ? tables.join(", ") : "—"}</Row>
        <Row label="Path">
          {record.localPath ? <code className={`${code} break-all`}>{record.localPath}</code> : "—"}
        </Row>
        <Row label="Source">{record.source}</Row>
        {record.generationHash ? (
          <Row label="Fingerprint">
            <code className={code}>{record.generationHash.slice(0, 12)}…</code>
          </Row>
        ) : null}
      </CardContent>
    </Card>
  );
}
