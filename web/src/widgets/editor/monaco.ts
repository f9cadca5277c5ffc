// The page's own Monaco: the editor core and the JSON language, bundled with the page (its workers
// are the page's assets), handed to the React loader so nothing is fetched from the network.
import { loader } from "@monaco-editor/react";
import * as monaco from "monaco-editor/editor/editor.api";
import { jsonDefaults } from "monaco-editor/languages/features/json/register";

loader.config({ monaco });

export { jsonDefaults, monaco };
