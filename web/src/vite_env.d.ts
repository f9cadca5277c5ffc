/// <reference types="vite/client" />

declare const __APP_VERSION__: string;
declare const __BUILD_INFO__: { commit: string; environment: string; builtAt: string };
// config/engines.json
declare const __ENGINE_CATALOGUE__: {
  id: string;
  name: string;
  defaultPort: string;
  selectable: boolean;
  badge?: "REST only" | "Coming soon";
  driver?: string;
}[];

interface ImportMetaEnv {
  readonly VITE_VELLOC_URL?: string;
}
