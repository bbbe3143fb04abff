// Lints the page's scripts and these tests with ESLint's recommended rules. Paths are from the
// repository's root: `npm run lint` here runs it there.
import js from "@eslint/js";
import globals from "globals";

export default [
  { files: ["ui/**/*.js", "tests/e2e/*.mjs"], ...js.configs.recommended },
  {
    files: ["ui/**/*.js"],
    languageOptions: { ecmaVersion: "latest", sourceType: "module", globals: globals.browser },
  },
  {
    files: ["tests/e2e/*.mjs"],
    // Callbacks handed to page.evaluate run in the page.
    languageOptions: {
      ecmaVersion: "latest",
      sourceType: "module",
      globals: { ...globals.node, ...globals.browser },
    },
    rules: {
      // Expected texts keep the page's runs of spaces as the page shows them.
      "no-regex-spaces": "off",
    },
  },
];
