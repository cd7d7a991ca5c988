// Bundles the page into OUT_DIR: src/main.ts (with everything it imports)
// as app.js, beside the static files. Run by the CMake build after the type
// check:  node app/ui/build.mjs OUT_DIR
import * as esbuild from "esbuild";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const STATIC_FILES = ["index.html", "style.css"];

const out = process.argv[2];
if (!out) {
  console.error("usage: node app/ui/build.mjs OUT_DIR");
  process.exit(2);
}
// Every file in OUT_DIR is embedded: start from an empty folder.
fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });
await esbuild.build({
  entryPoints: [path.join(HERE, "src/main.ts")],
  outfile: path.join(out, "app.js"),
  bundle: true,
  format: "esm",
  target: "es2022",
  charset: "utf8",
  legalComments: "none",
  logLevel: "warning",
});
for (const name of STATIC_FILES) fs.copyFileSync(path.join(HERE, name), path.join(out, name));
