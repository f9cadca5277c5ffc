import { QrCode } from "lucide-react";
import { useState } from "react";
import { invoke } from "@/backend/shell";
import { Button } from "@/ui/Button";
import { Popover, PopoverContent, PopoverTrigger } from "@/ui/Popover";

/** The LAN address as text and as a QR code, drawn by the program once and kept. */
export function LanQrPopover({ url }: { url: string }) {
  const [svg, setSvg] = useState<{ url: string; markup: string } | null>(null);
  const shown = svg && svg.url === url ? svg.markup : null;
  const onOpenChange = (open: boolean) => {
    if (!open || shown !== null) return;
    invoke<string>("qr_svg", { url }).then(
      (markup) => setSvg({ url, markup }),
      (e: unknown) => console.error("qr_svg failed", e),
    );
  };
  return (
    <Popover onOpenChange={onOpenChange}>
      <PopoverTrigger asChild>
        <Button variant="ghost" size="icon" aria-label="Scan QR" className="h-7 w-7">
          <QrCode className="h-4 w-4" />
        </Button>
      </PopoverTrigger>
      <PopoverContent align="end" className="w-72">
        <div className="mb-2 break-all font-mono text-xs">{url}</div>
        {shown !== null ? (
          // The program's own SVG markup of the address.
          <div className="flex justify-center" data-testid="lan-qr" dangerouslySetInnerHTML={{ __html: shown }} />
        ) : (
          <div className="text-sm text-muted-foreground">Rendering…</div>
        )}
      </PopoverContent>
    </Popover>
  );
}
