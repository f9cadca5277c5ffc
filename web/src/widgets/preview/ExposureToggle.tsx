import { useState } from "react";
import { toast } from "sonner";
import { backend } from "@/backend/client";
import { show_error_toast } from "@/backend/error_toast";
import { servers_store } from "@/lib/servers/servers_store";
import { Button } from "@/ui/Button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/ui/Dialog";
import { ToggleGroup, ToggleGroupItem } from "@/ui/ToggleGroup";

export const LAN_ACK_KEY = "corvane_lan_expose_dialog_ack";
export type ExposureMode = "local" | "lan";

interface ExposureReply {
  mode?: string;
  public_port?: number;
  lan_ip?: string | null;
}

export interface ExposureToggleProps {
  serverKey: string;
  upstreamPort: number;
  currentMode: ExposureMode;
  /** lanIp is the address the program reported with the change (null when it found none). */
  onChange(mode: ExposureMode, publicPort: number | null, lanIp?: string | null): void;
}

const acknowledged = () => {
  try {
    return localStorage.getItem(LAN_ACK_KEY) === "ack";
  } catch {
    return false;
  }
};

export function ExposureToggle({ serverKey, upstreamPort, currentMode, onChange }: ExposureToggleProps) {
  const [asking, setAsking] = useState(false);

  const apply = async (mode: ExposureMode) => {
    let reply: ExposureReply;
    try {
      reply = await backend.servers.setExposure({ generationId: serverKey, upstreamPort, mode });
    } catch (e) {
      show_error_toast(e, "Failed to change exposure");
      return;
    }
    const got: ExposureMode = reply?.mode === "lan" ? "lan" : "local";
    onChange(got, typeof reply?.public_port === "number" ? reply.public_port : null, reply?.lan_ip ?? null);
    toast.success(got === "lan" ? "Preview exposed to LAN" : "Preview back to local-only");
    void servers_store.getState().refresh();
  };

  const select = (value: string) => {
    if (value !== "local" && value !== "lan") return;
    if (value === currentMode) return;
    if (value === "lan" && !acknowledged()) {
      setAsking(true);
      return;
    }
    void apply(value);
  };

  const confirm = () => {
    try {
      localStorage.setItem(LAN_ACK_KEY, "ack");
    } catch {
      // Storage refused: the warning simply shows again next time.
    }
    setAsking(false);
    void apply("lan");
  };

  return (
    <>
      <ToggleGroup type="single" value={currentMode} onValueChange={select} className="h-8">
        <ToggleGroupItem value="local" aria-label="Local only" className="h-6 px-2 text-xs">
          Local
        </ToggleGroupItem>
        <ToggleGroupItem value="lan" aria-label="Expose to LAN" className="h-6 px-2 text-xs">
          LAN
        </ToggleGroupItem>
      </ToggleGroup>
      <Dialog open={asking} onOpenChange={(open) => !open && setAsking(false)}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Expose preview to your wifi?</DialogTitle>
            <DialogDescription>
              Anyone on the same network as this computer will be able to reach the API at your LAN IP. Use this to test
              from a phone or teammate&apos;s laptop. The preview returns to local-only when the app quits.
            </DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button variant="outline" onClick={() => setAsking(false)}>
              Cancel
            </Button>
            <Button onClick={confirm}>Expose to LAN</Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </>
  );
}
