// Builds the runner's viewer into OUT_DIR (the payload's viewer/ folder):
// index.html, styles.css, logo.png, app.js (src/main.ts and what it
// imports) and gen/contracts.js, the push protocol module that app.js
// imports from the server rather than carrying a copy.
//   node runner/viewer/build.mjs OUT_DIR
import * as esbuild from "esbuild";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const CONTRACTS_URL = "/gen/contracts.js";

const out = process.argv[2];
if (!out) {
  console.error("usage: node runner/viewer/build.mjs OUT_DIR");
  process.exit(2);
}
// Every file in OUT_DIR is uploaded as an asset: start from an empty folder.
fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(path.join(out, "gen"), { recursive: true });

const common = { bundle: true, format: "esm", target: "es2022", charset: "utf8", legalComments: "none", logLevel: "warning", minify: true };
// The page imports the contracts module by its URL.
const contractsExternal = {
  name: "contracts-external",
  setup(build) {
    build.onResolve({ filter: /^\.\/contracts$/ }, () => ({ path: CONTRACTS_URL, external: true }));
  },
};
await esbuild.build({ ...common, entryPoints: [path.join(HERE, "src/main.ts")], outfile: path.join(out, "app.js"), plugins: [contractsExternal] });
await esbuild.build({ ...common, entryPoints: [path.join(HERE, "src/contracts.ts")], outfile: path.join(out, "gen/contracts.js") });
for (const name of ["index.html", "styles.css"]) fs.copyFileSync(path.join(HERE, name), path.join(out, name));
fs.writeFileSync(path.join(out, "logo.png"), logoPng(64));

// The icon: a rounded orange square with a white "T", drawn as RGBA pixels.
function logoPng(size) {
  const rows = [];
  const r = size * 0.22;
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) {
      const cx = Math.min(Math.max(x + 0.5, r), size - r);
      const cy = Math.min(Math.max(y + 0.5, r), size - r);
      const inside = Math.hypot(x + 0.5 - cx, y + 0.5 - cy) <= r;
      const u = x / size;
      const v = y / size;
      const bar = v >= 0.24 && v < 0.36 && u >= 0.22 && u < 0.78;
      const stem = v >= 0.24 && v < 0.78 && u >= 0.44 && u < 0.56;
      const [cr, cg, cb] = bar || stem ? [255, 255, 255] : [232, 116, 44];
      row.set([cr, cg, cb, inside ? 255 : 0], 1 + x * 4);
    }
    rows.push(row);
  }
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "latin1");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
