import type { GenerateStepProps } from "../wizard_state";
import { Card, CardDescription, CardHeader, CardTitle } from "@/ui/card";

/** Placeholder until the generate step lands. */
export function GenerateStep(_props: GenerateStepProps) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>Ready to Generate</CardTitle>
        <CardDescription>Generation is not available in this build yet.</CardDescription>
      </CardHeader>
    </Card>
  );
}
