// A stand-in for a web host that the runner's web tools reach, on loopback.
// Tests route the runner's outgoing https requests for an allowed host name
// here (see tests/runner/egress.test.mjs).
//   /page          a short Markdown page
//   /hop/N         a redirect to /hop/N-1; /hop/1 redirects to /page
//   /away          a redirect to another host (`awayHost`)
//   /endless       a body that never ends: 16 KiB pieces until the client leaves
//   /slow          five pieces 20 ms apart
// `requests` lists the paths asked for, in order.
import http from "node:http";

export const PAGE = "# Fake docs\n\nThe runner fetched this page.\n";

export async function startFakeEgress({ awayHost = "elsewhere.example" } = {}) {
  const requests = [];
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    const path = new URL(req.url, "http://fake").pathname;
    requests.push(path);
    const hop = /^\/hop\/(\d+)$/.exec(path);
    if (hop) {
      const n = Number(hop[1]);
      res.writeHead(302, { location: n > 1 ? `/hop/${n - 1}` : "/page" });
      res.end();
    } else if (path === "/away") {
      res.writeHead(301, { location: `https://${awayHost}/x` });
      res.end();
    } else if (path === "/page") {
      res.writeHead(200, { "content-type": "text/markdown; charset=utf-8" });
      res.end(PAGE);
    } else if (path === "/endless") {
      res.writeHead(200, { "content-type": "text/plain" });
      const piece = "e".repeat(16384);
      const more = () => {
        while (!res.destroyed && res.write(piece));
        if (!res.destroyed) res.once("drain", more);
      };
      more();
    } else if (path === "/slow") {
      res.writeHead(200, { "content-type": "text/plain" });
      for (let i = 0; i < 5; i++) {
        res.write(`part ${i}\n`);
        await new Promise((r) => setTimeout(r, 20));
      }
      res.end();
    } else {
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("not here");
    }
  });
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
