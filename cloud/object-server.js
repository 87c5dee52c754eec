"use strict";
// The demo cloud's object storage: serves files below a local folder to GET requests that
// carry a valid, unexpired signature (see functions/signing.js); anything else is refused.
// It is also the demo update endpoint: "/releases/<name>" serves the published installers
// of a second folder to anyone, as a public download site does.
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { isValidKey, checkSignature } = require("./functions/signing");

// The one byte range of a "Range: bytes=first-[last]" header within `size`: null for no range
// (or one this server does not serve, such as several ranges: the whole file is sent then),
// "unsatisfiable" for a range that starts past the end.
function byteRange(header, size) {
  const match = /^bytes=(\d+)-(\d*)$/.exec(header || "");
  if (!match) return null;
  const first = Number(match[1]);
  const last = match[2] === "" ? size - 1 : Math.min(Number(match[2]), size - 1);
  if (first >= size || last < first) return "unsatisfiable";
  return { first, last };
}

// Sends the regular file at `file` when it lies inside `realRoot` (links leading out are refused).
// A Range request gets the part it asks for (206), as object storage answers, unless its
// If-Range names another version of the file than this one.
function sendFile(req, res, realRoot, file, reply) {
  fs.realpath(file, (error, real) => {
    if (error || !real.startsWith(realRoot + path.sep)) return reply(404, "Not Found\n");
    fs.stat(real, (statError, stat) => {
      if (statError || !stat.isFile()) return reply(404, "Not Found\n");
      const etag = `"${stat.size.toString(16)}-${Math.floor(stat.mtimeMs).toString(16)}"`;
      const lastModified = stat.mtime.toUTCString();
      const headers = {
        "Content-Type": "application/octet-stream", "Accept-Ranges": "bytes", ETag: etag, "Last-Modified": lastModified,
      };
      const ifRange = req.headers["if-range"];
      let range = byteRange(req.headers.range, stat.size);
      if (range && ifRange !== undefined && ifRange !== etag && ifRange !== lastModified) range = null;
      if (range === "unsatisfiable") {
        res.writeHead(416, { ...headers, "Content-Range": `bytes */${stat.size}`, "Content-Length": 0 });
        return res.end();
      }
      if (range) {
        headers["Content-Range"] = `bytes ${range.first}-${range.last}/${stat.size}`;
        headers["Content-Length"] = range.last - range.first + 1;
        res.writeHead(206, headers);
      } else {
        headers["Content-Length"] = stat.size;
        res.writeHead(200, headers);
      }
      if (req.method === "HEAD") return res.end();
      const stream = fs.createReadStream(real, range ? { start: range.first, end: range.last } : {});
      stream.on("error", () => res.destroy());
      stream.pipe(res);
    });
  });
}

// A release is one plain file name: no folder, nothing hidden.
function isReleaseName(name) {
  return /^[A-Za-z0-9][A-Za-z0-9._+~-]{0,200}$/.test(name);
}

function createServer({ root, secret, releases, now = () => Date.now() }) {
  const realRoot = fs.realpathSync(root);
  const realReleases = releases ? fs.realpathSync(releases) : null;
  return http.createServer((req, res) => {
    const reply = (status, text) => {
      res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8", "Content-Length": Buffer.byteLength(text) });
      res.end(req.method === "HEAD" ? undefined : text);
    };
    if (req.method !== "GET" && req.method !== "HEAD") return reply(405, "Method Not Allowed\n");
    const url = new URL(req.url, "http://objects");
    if (realReleases && url.pathname.startsWith("/releases/")) {
      const name = url.pathname.slice("/releases/".length);
      if (!isReleaseName(name)) return reply(404, "Not Found\n");
      return sendFile(req, res, realReleases, path.join(realReleases, name), reply);
    }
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

    sendFile(req, res, realRoot, path.join(realRoot, ...key.split("/")), reply);
  });
}

module.exports = { createServer };

if (require.main === module) {
  const root = process.env.KELVARO_DEMO_OBJECTS_DIR;
  const secret = process.env.KELVARO_DEMO_SIGNING_SECRET;
  const releases = process.env.KELVARO_DEMO_RELEASES_DIR;
  const port = Number(process.env.KELVARO_DEMO_OBJECTS_PORT || 9290);
  if (!root || !secret) {
    console.error("object-server: KELVARO_DEMO_OBJECTS_DIR and KELVARO_DEMO_SIGNING_SECRET must be set");
    process.exit(2);
  }
  fs.mkdirSync(root, { recursive: true });
  if (releases) fs.mkdirSync(releases, { recursive: true });
  createServer({ root, secret, releases }).listen(port, "127.0.0.1", () => {
    console.log(`object-server: serving ${root} on http://127.0.0.1:${port}` + (releases ? `, releases from ${releases}` : ""));
  });
}
