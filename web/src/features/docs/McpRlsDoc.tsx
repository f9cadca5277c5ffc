import { ArrowLeft } from "lucide-react";
import { Button } from "@/ui/Button";
import { DocCard, DocPage, useBack } from "./DocHeader";

const ENGINES: [string, string, string][] = [
  ["Postgres", "SET LOCAL ROLE", "RESET ROLE"],
  ["MySQL 8.0+", "SET ROLE", "SET ROLE NONE"],
  ["SQL Server", "EXECUTE AS USER", "REVERT"],
  ["Oracle", "SET ROLE", "SET ROLE ALL"],
  ["Snowflake", "USE ROLE", "(none — pool keeps role)"],
  ["SQLite", "No-op + warning (no role concept).", ""],
];

export default function McpRlsDoc() {
  const back = useBack(true);
  return (
    <DocPage>
      <Button variant="ghost" size="sm" onClick={back}>
        <ArrowLeft className="mr-1 h-4 w-4" /> Back
      </Button>
      <h1 className="text-xl font-semibold">MCP — Connect to DB as role</h1>
      <p className="text-sm text-muted-foreground">
        The generated MCP bundle uses the database&apos;s row-level security policies to limit what an LLM session can
        read.
      </p>
      <DocCard title="Three roles, three responsibilities">
        <ul className="list-disc space-y-2 pl-5">
          <li>
            <code>MCP_DB_USER</code>, the connection user: a service account granted every tenant role it may switch
            into; best a non-superuser with NOINHERIT.
          </li>
          <li>
            The default DB role from the wizard field, built into the bundle as <code>_DEFAULT_DB_ROLE</code> in{" "}
            <code>safety.py</code> and set with SET LOCAL ROLE before every query in the same transaction, so that
            policies written for that role apply.
          </li>
          <li>
            <code>MCP_SESSION_DB_ROLE</code>, the run-time override: an environment variable read at query time that
            takes precedence, so that copies of one bundle can serve several tenants.
          </li>
        </ul>
      </DocCard>
      <DocCard title="Per-engine behavior">
        <table className="w-full text-left text-sm">
          <thead>
            <tr className="border-b text-muted-foreground">
              <th className="py-1">Engine</th>
              <th>Statement</th>
              <th>Pool reset</th>
            </tr>
          </thead>
          <tbody>
            {ENGINES.map(([engine, stmt, reset]) => (
              <tr key={engine} className="border-b last:border-0">
                <td className="py-1">{engine}</td>
                <td className="font-mono text-xs">{stmt}</td>
                <td className="font-mono text-xs">{reset}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </DocCard>
      <DocCard title="Failure semantics">
        <p>
          A failing role switch fails the tool call with the engine&apos;s error; it never falls back to the connection
          user&apos;s privileges. Every audit row carries a <code>db_role</code> column.
        </p>
      </DocCard>
      <DocCard title="Identifier rules">
        <p>
          Role names are checked against <code>^[A-Za-z_][A-Za-z0-9_]{"{0,62}"}$</code> at generation and at run time.
          An empty or blank role means that no role is set and queries run as <code>MCP_DB_USER</code>. Oracle and
          Snowflake store unquoted role names in upper case while the bundle quotes the name, so type the role in its
          stored case.
        </p>
      </DocCard>
    </DocPage>
  );
}
