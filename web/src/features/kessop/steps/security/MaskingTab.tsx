import { Lock } from "lucide-react";
import { Link } from "react-router";
import { api_style_any_case } from "@/lib/api_styles";
import { table_label, type TableEntry } from "@/lib/wizard/wizard_state";
import { Button } from "@/ui/Button";
import { Card } from "@/ui/Card";
import { Checkbox } from "@/ui/Checkbox";
import { cn } from "@/ui/cn";
import { Input } from "@/ui/Input";
import { Label } from "@/ui/Label";
import { Notice } from "./Notice";
import { DB_ROLE_ERROR } from "./policy_generation";
import {
  MUTATION_POLICIES,
  type McpConfig,
  type McpTableConfig,
  db_role_invalid,
  is_numeric_column,
  mask_all,
  mutation_policy_label,
  toggle_in_list,
} from "./policy_model";

const qualified_of = (e: McpTableConfig) => (e.schema ? `${e.schema}.${e.table}` : e.table);

export interface MaskingTabProps {
  config: McpConfig;
  setConfig: (next: McpConfig) => void;
  availableTables: Pick<TableEntry, "name" | "schema" | "columns" | "columnTypes">[];
  apiType: string | null;
  /** Whether access rules take effect; masks are then applied to allowed callers only. */
  rulesEffective: boolean;
}

export function MaskingTab({ config, setConfig, availableTables, apiType, rulesEffective }: MaskingTabProps) {
  const style = api_style_any_case(apiType);
  const tools = style?.tool_settings === true;
  const numericMasks = style?.numeric_masks !== false;
  const anyMask = config.perTable.some((e) => e.maskedColumns.length > 0);
  const setEntry = (index: number, change: Partial<McpTableConfig>) =>
    setConfig({ ...config, perTable: config.perTable.map((e, i) => (i === index ? { ...e, ...change } : e)) });
  const roleInvalid = db_role_invalid(config.dbRole);
  // Named as every other step names them: by schema only where the selection spans schemas.
  const selected = config.perTable.map(qualified_of);

  return (
    <div className="space-y-4">
      <p className="text-sm text-muted-foreground">
        Choose which columns to hide (mask) from API responses{tools ? ", and set mutation policy for MCP tools" : ""}.
      </p>
      {!rulesEffective && config.perTable.length > 0 ? (
        <Notice tone="muted">Access rules are off: masked columns are hidden from every caller.</Notice>
      ) : null}
      {tools && anyMask ? (
        <Notice icon={<Lock className="h-4 w-4" />}>
          A masked column is configured, so the generated MCP bundle will omit the{" "}
          <code className="font-mono">custom_sql</code> tool — an arbitrary-SQL escape hatch could expose masked data.
          Typed table tools remain available.
        </Notice>
      ) : null}
      {config.perTable.length === 0 ? (
        <p className="text-sm text-muted-foreground">
          No tables selected. Choose tables in the previous step to configure masking.
        </p>
      ) : null}

      {config.perTable.map((entry, index) => {
        // The entry's own table: another schema may hold a table of the same name.
        const table = availableTables.find((t) => t.name === entry.table && t.schema === (entry.schema ?? t.schema));
        const columns = table?.columns ?? [];
        const types = table?.columnTypes ?? {};
        const qualified = qualified_of(entry);
        return (
          <Card key={`${qualified}:${index}`} className="space-y-3 p-4" data-mask-table={qualified}>
            <div className="font-medium">{table_label(qualified, selected)}</div>
            {tools ? (
              <div className="space-y-1">
                <Label>Mutation policy</Label>
                <div role="radiogroup" className="flex gap-2">
                  {MUTATION_POLICIES.map((p) => (
                    <Button
                      key={p}
                      size="sm"
                      role="radio"
                      aria-checked={entry.mutationPolicy === p}
                      variant={entry.mutationPolicy === p ? "default" : "outline"}
                      onClick={() => setEntry(index, { mutationPolicy: p })}
                    >
                      {mutation_policy_label(p)}
                    </Button>
                  ))}
                </div>
              </div>
            ) : null}
            <div className="flex items-center justify-between">
              <Label>Column visibility</Label>
              {columns.length > 0 ? (
                <div className="flex gap-2">
                  <Button
                    variant="ghost"
                    size="sm"
                    onClick={() => setEntry(index, { maskedColumns: mask_all(columns, types, apiType) })}
                  >
                    Select all
                  </Button>
                  <Button variant="ghost" size="sm" onClick={() => setEntry(index, { maskedColumns: [] })}>
                    Deselect all
                  </Button>
                </div>
              ) : null}
            </div>
            {columns.length === 0 ? (
              <p className="text-sm text-muted-foreground">No columns available for this table.</p>
            ) : (
              <ul className="divide-y rounded-md border">
                {columns.map((column) => {
                  const blocked = !numericMasks && is_numeric_column(types[column]);
                  return (
                    <li key={column} className="flex items-center gap-4 px-3 py-2 text-sm" data-column={column}>
                      <span className="flex-1 font-mono">{column}</span>
                      <label
                        className="flex items-center gap-1"
                        title={
                          blocked
                            ? `${style?.label ?? "This style"} cannot mask ${column} (${types[column]}) — the mask value is text and this field is numeric in the generated documents, so generation would be rejected`
                            : undefined
                        }
                      >
                        <Checkbox
                          aria-label={`mask ${column}`}
                          disabled={blocked}
                          checked={!blocked && entry.maskedColumns.includes(column)}
                          onCheckedChange={(v) =>
                            setEntry(index, { maskedColumns: toggle_in_list(entry.maskedColumns, column, v === true) })
                          }
                        />
                        <span className={cn(blocked && "line-through text-muted-foreground")}>mask</span>
                      </label>
                      {tools ? (
                        <label className="flex items-center gap-1">
                          <Checkbox
                            aria-label={`omit ${column}`}
                            checked={entry.omittedColumns.includes(column)}
                            onCheckedChange={(v) =>
                              setEntry(index, {
                                omittedColumns: toggle_in_list(entry.omittedColumns, column, v === true),
                              })
                            }
                          />
                          <span>omit</span>
                        </label>
                      ) : null}
                    </li>
                  );
                })}
              </ul>
            )}
          </Card>
        );
      })}

      {tools ? (
        <Card className="space-y-3 p-4">
          <div className="font-medium">Runtime</div>
          <div className="space-y-1">
            <Label htmlFor="mcp-db-role">Connect to DB as role (optional)</Label>
            <Input
              id="mcp-db-role"
              aria-invalid={roleInvalid}
              className={cn(roleInvalid && "border-destructive")}
              placeholder="e.g. analyst_role — leave blank to use connection user"
              value={config.dbRole}
              onChange={(e) => setConfig({ ...config, dbRole: e.target.value })}
            />
            {roleInvalid ? (
              <p role="alert" className="text-sm text-destructive">
                {DB_ROLE_ERROR}
              </p>
            ) : null}
            <p className="text-xs text-muted-foreground">
              The DB role the generated MCP bundle will <code className="font-mono">SET ROLE</code> to before each
              query. <Link to="/docs/mcp/rls">Learn more</Link>
            </p>
          </div>
          <label className="flex items-center gap-2 text-sm">
            <Checkbox
              checked={config.enableAudit}
              onCheckedChange={(v) => setConfig({ ...config, enableAudit: v === true })}
            />
            Enable audit log (recommended on)
          </label>
          <label className="flex items-center gap-2 text-sm">
            <Checkbox
              checked={config.enableRollback}
              onCheckedChange={(v) => setConfig({ ...config, enableRollback: v === true })}
            />
            Capture pre-mutation rows for rollback
          </label>
        </Card>
      ) : null}
    </div>
  );
}
