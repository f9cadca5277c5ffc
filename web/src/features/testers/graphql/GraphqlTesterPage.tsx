import { useRef, useState } from "react";
import { Button } from "@/ui/Button";
import { Input } from "@/ui/Input";
import { NO_GRAPHIQL, probe, probe_candidates } from "./probe";

/** Finds a GraphiQL page at the address the user gives and shows it framed. */
export default function GraphqlTesterPage() {
  const [address, setAddress] = useState("");
  const [accepted, setAccepted] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const runs = useRef(0);

  const connect = async () => {
    const run = ++runs.current;
    setError(null);
    setAccepted(null);
    for (const candidate of probe_candidates(address)) {
      const ok = await probe(candidate);
      // A later Connect supersedes this run.
      if (runs.current !== run) return;
      if (ok) {
        setAccepted(candidate);
        return;
      }
    }
    setError(NO_GRAPHIQL);
  };

  return (
    <div className="flex h-full min-h-0 flex-col gap-3 p-4">
      <form
        className="flex gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          if (address) void connect();
        }}
      >
        <Input
          aria-label="GraphQL server address"
          placeholder="https://api.example.com/graphql"
          value={address}
          onChange={(e) => setAddress(e.target.value)}
        />
        <Button type="submit" disabled={!address}>
          Connect
        </Button>
      </form>
      {error ? (
        <p role="alert" className="rounded border border-destructive/40 bg-destructive/5 p-2 text-sm text-destructive">
          {error}
        </p>
      ) : null}
      {accepted ? <iframe title="GraphiQL" src={accepted} className="min-h-0 w-full flex-1 rounded border" /> : null}
    </div>
  );
}
