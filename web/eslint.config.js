import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import js from "@eslint/js";
import globals from "globals";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

// Import zones. A feature (src/features/<name>/) reaches only shared code (backend, ui, lib,
// widgets) and its own files; widgets reach shared code and other widgets; backend, ui, lib and
// the test support reach none of features, widgets or the app. Only src/app assembles features.
// Code that leaves its folder names the target by the "@/" alias, so the zones read one form.
const SRC = path.join(path.dirname(fileURLToPath(import.meta.url)), "src");
const subdirs = (dir) =>
  fs
    .readdirSync(path.join(SRC, dir), { withFileTypes: true })
    .filter((e) => e.isDirectory())
    .map((e) => `${dir}/${e.name}`);
const tree = (dir) => [dir, ...subdirs(dir).flatMap(tree)];
const esc = (s) => s.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");

function zone(root, forbidden, why) {
  // One block per folder: a rule set later replaces an earlier one, so each file meets exactly one.
  return tree(root).map((dir) => {
    const depth = dir.split("/").length - root.split("/").length;
    const outside = `^(\\.\\./){${depth + 1}}`;
    const message = `Code outside ${root}/ is imported by its "@/" name`;
    return {
      files: [`src/${dir}/*.{ts,tsx}`],
      rules: {
        "no-restricted-imports": [
          "error",
          {
            patterns: [
              { regex: forbidden, message: why },
              { regex: outside, message },
            ],
          },
        ],
        "no-restricted-syntax": [
          "error",
          { selector: `ImportExpression[source.value=/${forbidden.replace(/\\\//g, ".")}/]`, message: why },
        ],
      },
    };
  });
}

const features = subdirs("features").map((dir) =>
  zone(
    dir,
    `^@\\/(app|features\\/(?!${esc(path.basename(dir))}(\\/|$)))`,
    "A feature imports only shared code and its own files; move what two features share to lib/ or widgets/",
  ),
);
const widgets = subdirs("widgets").map((dir) =>
  zone(dir, "^@\\/(app|features)(\\/|$)", "Widgets are shared by features and import none of them"),
);
const shared = ["backend", "ui", "lib", "test"].map((dir) =>
  zone(dir, "^@\\/(app|features|widgets)(\\/|$)", "Shared code imports no feature, widget or app module"),
);

export default tseslint.config(
  { ignores: ["node_modules", "../frontend-dist", "dist"] },
  {
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    files: ["**/*.{ts,tsx}"],
    languageOptions: { ecmaVersion: 2022, globals: { ...globals.browser, ...globals.node } },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
      // Only the shell module may reach the injected bridge.
      "no-restricted-properties": ["error", { object: "window", property: "__CORVANE__" }],
    },
  },
  {
    files: ["src/backend/shell.ts", "src/test/**", "src/**/*.test.{ts,tsx}"],
    rules: { "no-restricted-properties": "off" },
  },
  ...features.flat(),
  ...widgets.flat(),
  ...shared.flat(),
  { files: ["**/*.{js,mjs}"], extends: [js.configs.recommended], languageOptions: { globals: globals.node } },
);
