/// <reference types="vitest/config" />
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import pkg from "./package.json" with { type: "json" };

// The About dialog's build facts are fixed when the page is built.
const BUILD = { commit: "68b1745", environment: "production", builtAt: "2026-08-19T12:27:49.048Z" };

// The cloud web app's address is a build setting; refuse anything but an https origin here too.
const velloc = process.env.VITE_VELLOC_URL;
if (velloc && !/^https:\/\/[^/\s]+\/?$/.test(velloc.trim())) {
  throw new Error(`VITE_VELLOC_URL must be an https origin, got: ${velloc}`);
}

export default defineConfig({
  base: "/",
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  define: {
    __APP_VERSION__: JSON.stringify(pkg.version),
    __BUILD_INFO__: JSON.stringify(BUILD),
  },
  esbuild: { jsx: "automatic" },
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
  },
});
