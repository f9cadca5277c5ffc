import { useParams } from "react-router";
import { Code, DocCard, DocHeader, DocPage } from "./DocHeader";
import { GRPC_METHODS, grpc_examples, pascal, proto_text } from "./doc_text";

export interface GrpcProtoDocProps {
  tableName?: string;
  embedded?: boolean;
}

export default function GrpcProtoDoc({ tableName: given, embedded }: GrpcProtoDocProps) {
  const params = useParams();
  const tableName = given ?? params.tableName ?? "";
  const P = pascal(tableName || undefined);
  return (
    <DocPage embedded={embedded}>
      {embedded ? null : <DocHeader title="gRPC / Proto Documentation —" name={tableName} badge="gRPC" running />}
      <DocCard title="Service Methods">
        <ul className="divide-y">
          {GRPC_METHODS.map(([m, text]) => (
            <li key={m} className="flex gap-4 py-1">
              <span className="w-64 font-mono text-xs">
                {P}Service.{m}
              </span>
              <span className="text-muted-foreground">{text}</span>
            </li>
          ))}
        </ul>
      </DocCard>
      <DocCard title="Proto Definition">
        <Code>{proto_text(tableName || undefined)}</Code>
      </DocCard>
      <DocCard title="Client Generation Examples">
        {grpc_examples(tableName || undefined).map(([name, code]) => (
          <div key={name}>
            <div className="mb-1 font-medium">{name}</div>
            <Code>{code}</Code>
          </div>
        ))}
      </DocCard>
    </DocPage>
  );
}
