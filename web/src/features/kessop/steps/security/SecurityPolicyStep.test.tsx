import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { MemoryRouter } from "react-router";
import { describe, expect, it, vi } from "vitest";
import {
  type AbacPolicy,
  type ApiType,
  type McpConfig,
  type TableMode,
  default_abac_policy,
} from "@/lib/wizard/wizard_state";
import { flush } from "@/test/bridge";
import { SecurityPolicyStep } from "./SecurityPolicyStep";
import { type SecurityPolicyStepProps } from "../../wizard_flow";

interface Setup {
  apiType?: ApiType | null;
  tableMode?: TableMode;
  policy?: AbacPolicy;
  load?: () => Promise<unknown>;
  save?: SecurityPolicyStepProps["saveWorkspaceDefault"];
}

function mount(s: Setup = {}) {
  const seen: AbacPolicy[] = [];
  const config: McpConfig = {
    perTable: [
      {
        table: "orders",
        schema: "public",
        mutationPolicy: "read_only",
        maskedColumns: [],
        omittedColumns: [],
        toolRoleGrants: {},
      },
    ],
    dbRole: "",
    enableAudit: true,
    enableRollback: true,
  };
  function Host() {
    const [policy, setPolicy] = useState<AbacPolicy>(s.policy ?? default_abac_policy());
    const [mcp, setMcp] = useState(config);
    return (
      <SecurityPolicyStep
        selectedTables={["public.orders"]}
        availableTables={[
          {
            name: "orders",
            schema: "public",
            qualified: "public.orders",
            columns: ["id", "email"],
            columnTypes: { id: "integer", email: "text" },
            rowCount: null,
          },
        ]}
        selectedApiType={s.apiType === undefined ? "rest" : s.apiType}
        tableMode={s.tableMode ?? "tables"}
        mcpConfig={mcp}
        abacPolicy={policy}
        onMcpConfigChange={(n) => setMcp(n)}
        onAbacPolicyChange={(n) => {
          const next = typeof n === "function" ? n(policy) : n;
          seen.push(next);
          setPolicy(next);
        }}
        loadWorkspaceDefault={s.load ?? (() => Promise.resolve({ attributeSchema: [] }))}
        saveWorkspaceDefault={s.save ?? (() => Promise.resolve({}))}
      />
    );
  }
  const view = render(
    <MemoryRouter>
      <Host />
    </MemoryRouter>,
  );
  return { seen, view };
}

const enable = () => screen.getByRole("checkbox", { name: "Enable ABAC" });

describe("SecurityPolicyStep", () => {
  it("fills empty claim mappings from the workspace default, once", async () => {
    const load = vi.fn(() => Promise.resolve({ attributeSchema: [{ name: "org", claim: "custom:org_id" }] }));
    const { seen } = mount({ load });
    await act(() => flush());
    expect(load).toHaveBeenCalledTimes(1);
    expect(seen.at(-1)?.attributeSchema).toEqual([{ name: "org", claim: "custom:org_id" }]);
  });

  it("changes nothing when the default is empty, fails or the mappings are already set", async () => {
    const cases: Setup[] = [
      { load: () => Promise.resolve({ attributeSchema: [] }) },
      { load: () => Promise.reject(new Error("down")) },
      { load: vi.fn(), policy: { ...default_abac_policy(), attributeSchema: [{ name: "a", claim: "b" }] } },
    ];
    for (const c of cases) {
      const { seen, view } = mount(c);
      await act(() => flush());
      expect(seen).toEqual([]);
      if (c.policy) expect(c.load).not.toHaveBeenCalled();
      view.unmount();
    }
  });

  it("an answer after the step was left changes nothing", async () => {
    let answer: (v: unknown) => void = () => undefined;
    const { seen, view } = mount({ load: () => new Promise((r) => (answer = r)) });
    view.unmount();
    answer({ attributeSchema: [{ name: "org", claim: "c" }] });
    await flush();
    expect(seen).toEqual([]);
  });

  it.each([
    ["soap", "tables", false],
    ["rest", "query", true],
    ["rest", "tables", false],
  ] as const)("with %s in %s mode the switch is disabled: %s", (apiType, tableMode, disabled) => {
    mount({ apiType, tableMode, policy: { ...default_abac_policy(), enabled: true } });
    expect(enable().hasAttribute("disabled")).toBe(disabled);
    expect(enable().getAttribute("data-state")).toBe(disabled ? "unchecked" : "checked");
  });

  it("ticking shows the rules; a new rule warns until a condition or the public tick", async () => {
    const { seen } = mount();
    fireEvent.click(enable());
    expect(seen.at(-1)?.enabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Role = admin (full)" }));
    expect(screen.queryByText(/so it allows/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "remove condition" }));
    expect(screen.getByText(/Until then it stops generation/)).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: "this endpoint is intentionally public" }));
    expect(seen.at(-1)?.rules[0]?.public).toBe(true);
    expect(screen.queryByText(/Until then it stops generation/)).toBeNull();
  });

  it("saves only complete claim mappings as the workspace default", async () => {
    const save = vi.fn(() => Promise.resolve({}));
    const policy = {
      enabled: true,
      attributeSchema: [
        { name: "org", claim: "custom:org_id" },
        { name: "", claim: "custom:x" },
      ],
      rules: [],
    };
    mount({ policy, save });
    fireEvent.click(screen.getByRole("button", { name: "Save as workspace default" }));
    await act(() => flush());
    expect(save).toHaveBeenCalledWith([{ name: "org", claim: "custom:org_id" }]);
    expect(screen.getByText("Saved")).toBeTruthy();
  });

  it("says plainly that masks apply to every caller while rules are off", () => {
    mount();
    expect(screen.getByText("Access rules are off: masked columns are hidden from every caller.")).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: "mask email" }));
    expect(screen.getByRole("checkbox", { name: "mask email" }).getAttribute("data-state")).toBe("checked");
  });

  it("a list value keeps what is typed, stores the parts, and shows them joined afterwards", () => {
    const policy: AbacPolicy = {
      enabled: true,
      attributeSchema: [],
      rules: [
        {
          id: "r",
          effect: "allow",
          action: ["read"],
          resource: { table: ["orders"] },
          conditions: [{ attr: "subject.role", op: "in", value: [] }],
        },
      ],
    };
    const { seen } = mount({ policy });
    fireEvent.mouseDown(screen.getByRole("tab", { name: /Access Rules/ }));
    const field = screen.getByRole("textbox", { name: "value" }) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "admin, ,ops, " } });
    expect(field.value).toBe("admin, ,ops, ");
    expect(seen.at(-1)?.rules[0]?.conditions[0]?.value).toEqual(["admin", "ops"]);
    fireEvent.blur(field);
    expect(field.value).toBe("admin, ops");
  });
});
