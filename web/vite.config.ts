/// <reference types="vitest/config" />
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
import monacoEditorPluginModule from "vite-plugin-monaco-editor";
// The version is written once, in config/identity.json, for the program, the page and the sidecar.
import identity from "../config/identity.json" with { type: "json" };
// The engines, their names and default ports, as the sidecar reads them too.
import engines from "../config/engines.json" with { type: "json" };
// The API styles, their labels and capabilities, as the sidecar and the program's build read them.
import api_styles from "../config/api_styles.json" with { type: "json" };

// The About dialog's build facts are fixed when the page is built.
const BUILD = { commit: "68b1745", environment: "production", builtAt: "2026-08-19T12:27:49.048Z" };

// The cloud web app's address is a build setting; refuse anything but an https origin here too.
const velloc = process.env.VITE_VELLOC_URL;
if (velloc && !/^https:\/\/[^/\s]+\/?$/.test(velloc.trim())) {
  throw new Error(`VITE_VELLOC_URL must be an https origin, got: ${velloc}`);
}

// Builds Monaco's editor and JSON workers into monacoeditorwork/, where index.html's bootstrap
// looks for them. index.html carries that bootstrap itself, so the plugin's own copy is left out.
type MonacoPluginFactory = (options: { languageWorkers: string[] }) => Plugin;
const monacoEditorPlugin: MonacoPluginFactory =
  (monacoEditorPluginModule as unknown as { default?: MonacoPluginFactory }).default ??
  (monacoEditorPluginModule as unknown as MonacoPluginFactory);
function monaco_workers(): Plugin {
  const plugin = monacoEditorPlugin({ languageWorkers: ["editorWorkerService", "json"] });
  delete plugin.transformIndexHtml;
  return plugin;
}

export default defineConfig({
  base: "/",
  plugins: [monaco_workers()],
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  define: {
    __APP_VERSION__: JSON.stringify(identity.version),
    __BUILD_INFO__: JSON.stringify(BUILD),
    __ENGINE_CATALOGUE__: JSON.stringify(engines),
    __API_STYLES__: JSON.stringify(api_styles),
  },
  esbuild: { jsx: "automatic" },
  // GraphiQL's editor workers split into chunks, which only module workers can load.
  worker: { format: "es" },
  build: {
    outDir: "../frontend-dist",
    emptyOutDir: true,
    // The program embeds every file; keep names predictable and chunks per route.
    assetsDir: "assets",
    sourcemap: false,
    rollupOptions: {
      onwarn(warning, warn) {
        // Packages mark themselves "use client" for servers; meaningless in this bundle.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // The cap only catches a hung test; on a loaded machine the heavy renders (500-row grids, long
    // streams) take several seconds, and speed is measured in bench/, not here.
    testTimeout: 30_000,
  },
});
