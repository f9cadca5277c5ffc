import { useParams } from "react-router";
import { Badge } from "@/ui/Badge";
import { graphql_examples } from "./doc_text";
import { Code, DocCard, DocHeader, DocPage } from "./DocHeader";

export interface GraphQLDocProps {
  tableName?: string;
  embedded?: boolean;
}

export default function GraphQLDoc({ tableName: given, embedded }: GraphQLDocProps) {
  const params = useParams();
  const tableName = given ?? params.tableName ?? "";
  const { queries, mutations } = graphql_examples(tableName || undefined);
  return (
    <DocPage embedded={embedded}>
      {embedded ? null : <DocHeader title="GraphQL Documentation —" name={tableName} badge="GraphQL" running />}
      <DocCard title="Endpoint Information">
        <dl className="grid grid-cols-[auto_1fr] items-center gap-x-6 gap-y-1">
          <dt className="text-muted-foreground">Endpoint</dt>
          <dd className="font-mono">/api/graphql</dd>
          <dt className="text-muted-foreground">Method</dt>
          <dd>
            <Badge>POST</Badge>
          </dd>
          <dt className="text-muted-foreground">Content-Type</dt>
          <dd className="font-mono">application/json</dd>
          <dt className="text-muted-foreground">Features</dt>
          <dd className="flex gap-1">
            {["Introspection", "Pagination", "Filtering"].map((f) => (
              <Badge key={f} variant="outline">
                {f}
              </Badge>
            ))}
          </dd>
        </dl>
      </DocCard>
      {(
        [
          ["Queries", queries],
          ["Mutations", mutations],
        ] as const
      ).map(([title, list]) => (
        <DocCard key={title} title={title}>
          {list.map(([name, code]) => (
            <div key={name}>
              <div className="mb-1 font-medium">{name}</div>
              <Code>{code}</Code>
            </div>
          ))}
        </DocCard>
      ))}
    </DocPage>
  );
}
