import { useEffect, useState } from "react";
import { Link, useParams } from "react-router";
import { backend } from "@/backend/client";
import { Badge } from "@/ui/Badge";
import { Button } from "@/ui/Button";
import { example_operation, soap_examples, soap_service, wsdl_operations } from "./doc_text";
import { Code, DocCard, DocHeader, DocPage } from "./DocHeader";

interface WsdlReply {
  server_running?: boolean;
  error?: string;
  wsdl_xml?: string;
  wsdl_url?: string;
  runtime_port?: number;
}

export interface SoapWsdlDocProps {
  tableName?: string;
  embedded?: boolean;
}

export default function SoapWsdlDoc({ tableName: given, embedded }: SoapWsdlDocProps) {
  const params = useParams();
  const tableName = given ?? params.tableName ?? "";
  const [reply, setReply] = useState<WsdlReply | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    if (!tableName) return;
    let current = true;
    setLoading(true);
    setError(null);
    backend.kessop.soapWsdl(tableName).then(
      (r) => {
        if (!current) return;
        setReply((r ?? {}) as WsdlReply);
        setLoading(false);
      },
      (e: unknown) => {
        if (!current) return;
        setError((e instanceof Error && e.message) || "Failed to fetch WSDL");
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [tableName]);

  const service = soap_service(tableName);
  const operations = wsdl_operations(reply?.wsdl_xml);
  const running = reply?.server_running === true;

  let body;
  if (loading) body = <div className="text-sm text-muted-foreground">Loading WSDL…</div>;
  else if (error) body = <div className="text-sm text-destructive">{error}</div>;
  else if (reply && !running) {
    body = (
      <DocCard title="No server">
        <p>
          No SOAP preview server is running for <code className="font-mono">{tableName}</code>.
        </p>
        <p className="text-muted-foreground">Generate and start the SOAP API from Kessop, then re-open this page.</p>
        <Button asChild size="sm">
          <Link to="/">Open Kessop</Link>
        </Button>
      </DocCard>
    );
  }
  const shown = !loading && !error && running;

  return (
    <DocPage embedded={embedded}>
      {embedded ? null : (
        <DocHeader title="SOAP Service Documentation —" name={tableName} badge="SOAP" running={running} />
      )}
      {body}
      {shown && reply?.error ? (
        <div className="text-sm text-destructive">Couldn&apos;t fetch WSDL from the running server: {reply.error}</div>
      ) : null}
      {shown && reply?.wsdl_xml ? (
        <>
          <DocCard title="Service Information">
            <dl className="grid grid-cols-[auto_1fr] gap-x-6 gap-y-1">
              <dt className="text-muted-foreground">Service Name</dt>
              <dd className="font-mono">{service}Service</dd>
              <dt className="text-muted-foreground">WSDL URL</dt>
              <dd className="break-all font-mono">{reply.wsdl_url ?? "—"}</dd>
              <dt className="text-muted-foreground">Runtime Port</dt>
              <dd className="font-mono">{reply.runtime_port ?? "—"}</dd>
              <dt className="text-muted-foreground">Protocol</dt>
              <dd>
                <Badge variant="outline">SOAP 1.1</Badge>
              </dd>
            </dl>
          </DocCard>
          {operations.length > 0 ? (
            <DocCard title={`Operations (${operations.length})`}>
              <ul className="divide-y">
                {operations.map((op) => (
                  <li key={op} className="py-1 font-mono text-xs">
                    {op}
                  </li>
                ))}
              </ul>
            </DocCard>
          ) : null}
          <DocCard title="WSDL">
            <pre className="max-h-96 overflow-auto rounded-md bg-muted p-3 text-xs">{reply.wsdl_xml}</pre>
          </DocCard>
          {reply.wsdl_url ? (
            <DocCard title="Client Generation Examples">
              {soap_examples(reply.wsdl_url, example_operation(operations, service)).map(([name, code]) => (
                <div key={name}>
                  <div className="mb-1 font-medium">{name}</div>
                  <Code>{code}</Code>
                </div>
              ))}
            </DocCard>
          ) : null}
        </>
      ) : null}
    </DocPage>
  );
}
