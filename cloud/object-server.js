"use strict";
// The demo cloud's object storage: serves files below a local folder to GET requests that
// carry a valid, unexpired signature (see functions/signing.js); anything else is refused.
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { isValidKey, checkSignature } = require("./functions/signing");

function createServer({ root, secret, now = () => Date.now() }) {
  const realRoot = fs.realpathSync(root);
  return http.createServer((req, res) => {
    const reply = (status, text) => {
      res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8", "Content-Length": Buffer.byteLength(text) });
      res.end(req.method === "HEAD" ? undefined : text);
    };
    if (req.method !== "GET" && req.method !== "HEAD") return reply(405, "Method Not Allowed\n");
    const url = new URL(req.url, "http://objects");
    if (!url.pathname.startsWith("/o/")) return reply(404, "Not Found\n");
    let key;
    try {
      key = url.pathname.slice(3).split("/").map(decodeURIComponent).join("/");
    } catch {
      return reply(400, "Bad Request\n");
    }
    if (!isValidKey(key)) return reply(400, "Bad Request\n");
    const verdict = checkSignature({
      secret, key, expires: url.searchParams.get("expires"), sig: url.searchParams.get("signature"), now: now(),
    });
    if (verdict !== "ok") return reply(403, verdict === "expired" ? "Request has expired\n" : "Signature does not match\n");

    const file = path.join(realRoot, ...key.split("/"));
    fs.realpath(file, (error, real) => {
      if (error || !real.startsWith(realRoot + path.sep)) return reply(404, "Not Found\n");
      fs.stat(real, (statError, stat) => {
        if (statError || !stat.isFile()) return reply(404, "Not Found\n");
        res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": stat.size });
        if (req.method === "HEAD") return res.end();
        const stream = fs.createReadStream(real);
        stream.on("error", () => res.destroy());
        stream.pipe(res);
      });
    });
  });
}

module.exports = { createServer };

if (require.main === module) {
  const root = process.env.KELVARO_DEMO_OBJECTS_DIR;
  const secret = process.env.KELVARO_DEMO_SIGNING_SECRET;
  const port = Number(process.env.KELVARO_DEMO_OBJECTS_PORT || 9290);
  if (!root || !secret) {
    console.error("object-server: KELVARO_DEMO_OBJECTS_DIR and KELVARO_DEMO_SIGNING_SECRET must be set");
    process.exit(2);
  }
  fs.mkdirSync(root, { recursive: true });
  createServer({ root, secret }).listen(port, "127.0.0.1", () => {
    console.log(`object-server: serving ${root} on http://127.0.0.1:${port}`);
  });
}
