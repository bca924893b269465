import { defineConfig } from "vite";

// The service embeds the build output in its executable, so the output stays
// small: no source maps, hashed names, one script and one stylesheet. The
// service's build passes its own --outDir. `npm run dev` forwards the API to
// a service running locally on its default port.
export default defineConfig({
  build: {
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    target: "es2020",
  },
  server: {
    proxy: {
      "/api": "http://127.0.0.1:10780",
    },
  },
});
