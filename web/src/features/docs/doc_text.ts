// Names and examples that the documentation pages build from a table name.

export function pascal(table: string | undefined): string {
  const t = table || "Resource";
  return t
    .split(/[_\s-]+/)
    .filter((p) => p !== "")
    .map((p) => p.charAt(0).toUpperCase() + p.slice(1).toLowerCase())
    .join("");
}

export const lower = (table: string | undefined) => (table || "resource").toLowerCase();

export const pkg = (table: string | undefined) => (table || "resource").toLowerCase().replace(/[^a-z0-9]/g, "_");

export const soap_service = (table: string | undefined) => (table || "Resource").replace(/[^A-Za-z0-9]/g, "");

const OPERATION = /<(?:wsdl:)?operation\s+name="([^"]+)"/g;

/** The distinct operation names of a WSDL, in order of first appearance. */
export function wsdl_operations(xml: string | undefined): string[] {
  const seen: string[] = [];
  for (const m of (xml ?? "").matchAll(OPERATION)) if (!seen.includes(m[1]!)) seen.push(m[1]!);
  return seen;
}

export function graphql_examples(table: string | undefined) {
  const P = pascal(table);
  const l = lower(table);
  // Two spaces per level: the operation, its field, then the selection.
  const op = (kind: string, head: string, selection: string[]) =>
    [`${kind} {`, `  ${head} {`, ...selection.map((f) => `    ${f}`), "  }", "}"].join("\n");
  const all = ["id", "# ... fields", "created_at", "updated_at"];
  return {
    queries: [
      ["Get All", op("query", `all${P}s(limit: 10, offset: 0)`, all)],
      ["Get By ID", op("query", `${l}(id: "123")`, all)],
      ["With Pagination", op("query", `all${P}s(limit: 20, offset: 40)`, ["id", "# ... fields"])],
    ] as [string, string][],
    mutations: [
      ["Create", op("mutation", `create${P}(input: {\n    # ... fields\n  })`, ["id", "created_at"])],
      [
        "Update",
        op("mutation", `update${P}(id: "123", input: {\n    # ... fields to update\n  })`, ["id", "updated_at"]),
      ],
      ["Delete", op("mutation", `delete${P}(id: "123")`, ["success", "message"])],
    ] as [string, string][],
  };
}

export const GRPC_METHODS: [string, string][] = [
  ["GetAll", "List all records with pagination"],
  ["GetById", "Retrieve a single record by ID"],
  ["Create", "Create a new record"],
  ["Update", "Update an existing record"],
  ["Delete", "Delete a record by ID"],
];

export function proto_text(table: string | undefined): string {
  const P = pascal(table);
  const k = pkg(table);
  const msg = (name: string, fields: string[]) => [`message ${name} {`, ...fields.map((f) => `  ${f}`), "}"].join("\n");
  return [
    'syntax = "proto3";',
    "",
    `package ${k};`,
    "",
    `option go_package = "./${k}pb";`,
    "",
    `service ${P}Service {`,
    `  rpc GetAll(GetAll${P}Request) returns (GetAll${P}Response);`,
    `  rpc GetById(Get${P}ByIdRequest) returns (${P}Response);`,
    `  rpc Create(Create${P}Request) returns (${P}Response);`,
    `  rpc Update(Update${P}Request) returns (${P}Response);`,
    `  rpc Delete(Delete${P}Request) returns (DeleteResponse);`,
    "}",
    "",
    msg(P, ["string id = 1;", "// ... table fields", "string created_at = 98;", "string updated_at = 99;"]),
    "",
    msg(`GetAll${P}Request`, ["int32 limit = 1;", "int32 offset = 2;"]),
    "",
    msg(`GetAll${P}Response`, [`repeated ${P} items = 1;`, "int32 total = 2;"]),
    "",
    msg(`Get${P}ByIdRequest`, ["string id = 1;"]),
    "",
    msg(`${P}Response`, [`${P} item = 1;`]),
    "",
    msg(`Create${P}Request`, ["// ... fields (excluding id, created_at, updated_at)"]),
    "",
    msg(`Update${P}Request`, ["string id = 1;", "// ... fields to update"]),
    "",
    msg(`Delete${P}Request`, ["string id = 1;"]),
    "",
    msg("DeleteResponse", ["bool success = 1;", "string message = 2;"]),
  ].join("\n");
}

export function grpc_examples(table: string | undefined): [string, string][] {
  const P = pascal(table);
  const k = pkg(table);
  const full = (m: string) => `${k}.${P}Service/${m}`;
  return [
    [
      "grpcurl",
      [
        "grpcurl -plaintext localhost:50051 list",
        `grpcurl -plaintext -d '{"limit": 10, "offset": 0}' localhost:50051 ${full("GetAll")}`,
        `grpcurl -plaintext -d '{"id": "123"}' localhost:50051 ${full("GetById")}`,
      ].join("\n"),
    ],
    [
      "Python (grpcio)",
      [
        "import grpc",
        `import ${k}_pb2`,
        `import ${k}_pb2_grpc`,
        "",
        'channel = grpc.insecure_channel("localhost:50051")',
        `stub = ${k}_pb2_grpc.${P}ServiceStub(channel)`,
        "",
        `response = stub.GetAll(${k}_pb2.GetAll${P}Request(limit=10, offset=0))`,
        "for item in response.items:",
        "    print(item)",
        "",
        `item = stub.GetById(${k}_pb2.Get${P}ByIdRequest(id="123"))`,
        "print(item)",
      ].join("\n"),
    ],
    [
      "Go",
      [
        "package main",
        "",
        "import (",
        '  "context"',
        '  "log"',
        "",
        '  "google.golang.org/grpc"',
        '  "google.golang.org/grpc/credentials/insecure"',
        `  pb "./${k}pb"`,
        ")",
        "",
        "func main() {",
        '  conn, err := grpc.NewClient("localhost:50051", grpc.WithTransportCredentials(insecure.NewCredentials()))',
        "  if err != nil {",
        "    log.Fatal(err)",
        "  }",
        "  defer conn.Close()",
        `  client := pb.New${P}ServiceClient(conn)`,
        `  resp, err := client.GetAll(context.Background(), &pb.GetAll${P}Request{Limit: 10, Offset: 0})`,
        "  if err != nil {",
        "    log.Fatal(err)",
        "  }",
        '  log.Printf("Total: %d, Items: %v", resp.Total, resp.Items)',
        "}",
      ].join("\n"),
    ],
  ];
}

/** The operation the client examples call: a listing of the WSDL (it needs no key), else its first operation. */
export function example_operation(operations: string[], service: string): string {
  return operations.find((o) => o.startsWith("List")) ?? operations[0] ?? `GetAll${service}`;
}

export function soap_examples(wsdlUrl: string, operation: string): [string, string][] {
  return [
    [
      "Python (zeep)",
      [
        "from zeep import Client",
        "",
        `client = Client("${wsdlUrl}")`,
        `result = client.service.${operation}(limit=10, offset=0)`,
        "print(result)",
      ].join("\n"),
    ],
    [
      "Node.js (soap)",
      [
        'const soap = require("soap");',
        "",
        `soap.createClient("${wsdlUrl}", (err, client) => {`,
        "  if (err) throw err;",
        `  client.${operation}({ limit: 10, offset: 0 }, (err, result) => {`,
        "    if (err) throw err;",
        "    console.log(result);",
        "  });",
        "});",
      ].join("\n"),
    ],
  ];
}

export function mcp_snippet(name: string, dir: string): string {
  return JSON.stringify(
    {
      mcpServers: {
        [name]: {
          command: "python",
          args: ["-m", `${name}.${name}_stdio`],
          cwd: dir,
          env: { MCP_DB_PASSWORD: "<your-db-password>", MCP_SESSION_ROLE: "anonymous" },
        },
      },
    },
    null,
    2,
  );
}

export function mcp_standalone(name: string, dir: string): string {
  return [
    `cd ${JSON.stringify(dir)}`,
    'export MCP_DB_PASSWORD="<your-db-password>"',
    'export MCP_SESSION_ROLE="anonymous"',
    `python -m ${name}.${name}_stdio`,
  ].join("\n");
}
