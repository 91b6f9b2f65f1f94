import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // One script and one style sheet: the shell embeds a fixed, small asset table.
    cssCodeSplit: false,
    // The whole page is one script by design; warn only past the size budget.
    chunkSizeWarningLimit: 560,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // A guard against a hang, not a measure: the suite runs beside the native ones and
    // must pass on a loaded machine, where 5 s (Vitest's default) is not always enough.
    testTimeout: 60_000,
  },
});
