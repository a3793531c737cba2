// Lint rules of the web UI: ESLint's and typescript-eslint's recommended
// sets, and the rules of hooks, which Preact's hooks follow as React's do.
import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default defineConfig(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: {
      globals: { ...globals.browser },
      parserOptions: { ecmaFeatures: { jsx: true } },
    },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "warn",
    },
  },
  {
    // The end-to-end runner and the build's own configuration run in Node.
    files: ["e2e/**", "*.config.*"],
    languageOptions: { globals: { ...globals.node } },
  },
);
