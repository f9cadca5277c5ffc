import type { SecurityPolicyStepProps } from "../wizard_state";
import { Card, CardDescription, CardHeader, CardTitle } from "@/ui/card";

/** Placeholder until the access-rules editor lands. */
export function SecurityPolicyStep(_props: SecurityPolicyStepProps) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>Security &amp; Policy</CardTitle>
        <CardDescription>Access rules are not available in this build yet.</CardDescription>
      </CardHeader>
    </Card>
  );
}
