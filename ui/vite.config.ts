import { defineConfig } from "vite";

// The agent serves the built files below its UI path and fills in the two
// placeholders of index.html (<base href> and the API's base path), so every
// asset is linked relative to the page's base. Nothing is inlined: the page
// must work under a Content-Security-Policy without 'unsafe-inline'.
export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2020",
    outDir: process.env.GW_UI_OUT_DIR || "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
});
