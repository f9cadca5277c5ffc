import { api_styles } from "@/lib/api_styles";
import type { ApiType, Language } from "@/lib/wizard/wizard_state";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/ui/Card";
import { cn } from "@/ui/cn";
import { Label } from "@/ui/Label";
import { RadioGroup, RadioGroupItem } from "@/ui/RadioGroup";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/ui/Select";

export const api_types = [...api_styles].sort((a, b) => a.wizard_rank - b.wizard_rank);

export const languages: { id: Language; label: string; description: string }[] = [
  { id: "go", label: "Go", description: "High-performance compiled language" },
  { id: "python", label: "Python", description: "Versatile scripting language with rich ecosystem" },
];

export interface ApiTypeStepProps {
  apiType: ApiType | null;
  language: Language;
  onApiTypeChange: (t: ApiType) => void;
  onLanguageChange: (l: Language) => void;
}

export function ApiTypeStep({ apiType, language, onApiTypeChange, onLanguageChange }: ApiTypeStepProps) {
  // A style the catalogue keeps out of the wizard stays out; a state that holds it keeps it.
  const offered = api_types.filter((t) => t.wizard);
  return (
    <Card>
      <CardHeader>
        <CardTitle>Select API Type</CardTitle>
        <CardDescription>Choose the type of API and language to generate</CardDescription>
      </CardHeader>
      <CardContent className="space-y-6">
        <RadioGroup
          value={apiType ?? ""}
          onValueChange={(v) => onApiTypeChange(v as ApiType)}
          className="grid-cols-1 sm:grid-cols-2"
        >
          {offered.map((t) => (
            <label
              key={t.id}
              className={cn(
                "flex cursor-pointer items-start gap-3 rounded-lg border p-4",
                apiType === t.id && "border-primary bg-primary/5",
              )}
            >
              <RadioGroupItem value={t.id} aria-label={t.label} className="mt-0.5" />
              <span>
                <span className="block font-bold">{t.label}</span>
                <span className="block text-xs text-muted-foreground">{t.description}</span>
              </span>
            </label>
          ))}
        </RadioGroup>
        <div className="space-y-2">
          <Label>Language</Label>
          <Select value={language} onValueChange={(v) => onLanguageChange(v as Language)}>
            <SelectTrigger className="w-48" aria-label="Language">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              {languages.map((l) => (
                <SelectItem key={l.id} value={l.id}>
                  {l.label}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
        </div>
      </CardContent>
    </Card>
  );
}
