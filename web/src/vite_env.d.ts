/// <reference types="vite/client" />

declare const __APP_VERSION__: string;
declare const __BUILD_INFO__: { commit: string; environment: string; builtAt: string };

interface ImportMetaEnv {
  readonly VITE_VELLOC_URL?: string;
}
