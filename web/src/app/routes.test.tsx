import { render, screen } from "@testing-library/react";
import { matchRoutes } from "react-router";
import { describe, expect, it } from "vitest";
import { docs_link, test_link } from "@/features/servers/server_text";
import { api_styles } from "@/lib/api_styles";
import { installBridge } from "@/test/bridge";
import { GenerationDocs } from "@/widgets/docs_panels/GenerationDocs";
import { page_routes } from "./routes";

// A style added to the table without its pages would link the user to an empty main area.
describe.each(api_styles.map((s) => [s.id, s] as const))("the %s style", (id, style) => {
  it("links to a documentation page and its tester that the router serves", () => {
    const link = docs_link({ generationId: "g", generatorType: id, tableSelections: '["orders"]' });
    expect(link).not.toBeNull();
    expect(matchRoutes(page_routes, link!)).not.toBeNull();
    const tester = test_link(id);
    expect(tester).toBe(style.tester_route);
    if (tester !== null) expect(matchRoutes(page_routes, tester)).not.toBeNull();
  });

  it("has a documentation panel in the history", () => {
    installBridge();
    render(<GenerationDocs record={{ generatorType: id, localPath: null, tableSelections: '["orders"]' }} />);
    expect(screen.queryByText("No docs available for this API type.")).toBeNull();
  });
});
