"use strict";
// The demo object server: signed addresses work until they expire; nothing else gets a file.
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { createServer } = require("../object-server");
const { signedUrl } = require("../functions/signing");

const secret = "0123456789abcdef";
let clock = Date.now();
let server;
let base;
let root;
let releases;

test.before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), "kelvaro-objects-"));
  fs.mkdirSync(path.join(root, "uid-1", "survey 1"), { recursive: true });
  fs.writeFileSync(path.join(root, "uid-1", "survey 1", "IMG 1.jpg"), "photo bytes");
  fs.writeFileSync(path.join(os.tmpdir(), "kelvaro-outside.txt"), "outside");
  fs.symlinkSync(path.join(os.tmpdir(), "kelvaro-outside.txt"), path.join(root, "uid-1", "link.txt"));
  releases = fs.mkdtempSync(path.join(os.tmpdir(), "kelvaro-releases-"));
  fs.writeFileSync(path.join(releases, "kelvaro.deb"), "package bytes");
  fs.writeFileSync(path.join(releases, ".hidden.deb"), "hidden");
  fs.symlinkSync(path.join(os.tmpdir(), "kelvaro-outside.txt"), path.join(releases, "outside.deb"));
  server = createServer({ root, secret, releases, now: () => clock });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});

test.after(() => {
  server.close();
  fs.rmSync(root, { recursive: true, force: true });
  fs.rmSync(releases, { recursive: true, force: true });
});

const url = (key, lifetimeSeconds = 60) => signedUrl({ base, secret, key, lifetimeSeconds, now: clock });

test("a signed address returns the object until it expires", async () => {
  const address = url("uid-1/survey 1/IMG 1.jpg");
  const fresh = await fetch(address);
  assert.strictEqual(fresh.status, 200);
  assert.strictEqual(await fresh.text(), "photo bytes");
  clock += 61_000;
  assert.strictEqual((await fetch(address)).status, 403);
});

test("a range of the object, bound to its version", async (t) => {
  const address = url("uid-1/survey 1/IMG 1.jpg");
  const whole = await fetch(address);
  const etag = whole.headers.get("etag");
  assert.strictEqual(whole.headers.get("accept-ranges"), "bytes");
  assert.ok(etag && !etag.startsWith("W/"));
  await whole.arrayBuffer();
  const cases = [
    ["the rest", { Range: "bytes=6-" }, 206, "bytes", "bytes 6-10/11"],
    ["a middle part", { Range: "bytes=0-4" }, 206, "photo", "bytes 0-4/11"],
    ["the rest of this version", { Range: "bytes=6-", "If-Range": etag }, 206, "bytes", "bytes 6-10/11"],
    ["another version: the whole file", { Range: "bytes=6-", "If-Range": '"0-0"' }, 200, "photo bytes", null],
    ["several ranges: the whole file", { Range: "bytes=0-1,4-5" }, 200, "photo bytes", null],
    ["past the end", { Range: "bytes=11-" }, 416, "", "bytes */11"],
  ];
  for (const [name, headers, status, body, contentRange] of cases) {
    await t.test(name, async () => {
      const answer = await fetch(address, { headers });
      assert.strictEqual(answer.status, status);
      assert.strictEqual(await answer.text(), body);
      assert.strictEqual(answer.headers.get("content-range"), contentRange);
    });
  }
});

test("refused requests", async (t) => {
  const cases = [
    ["another key under the same signature", url("uid-1/survey 1/IMG 1.jpg").replace("IMG%201", "IMG%202"), 403],
    ["no signature", `${base}/o/uid-1/survey%201/IMG%201.jpg`, 403],
    ["missing object", url("uid-1/none.jpg"), 404],
    ["link leading out of the folder", url("uid-1/link.txt"), 404],
    ["climbing out", `${base}/o/uid-1/..%2Fx`, 400],
  ];
  for (const [name, address, status] of cases) {
    await t.test(name, async () => assert.strictEqual((await fetch(address)).status, status));
  }
  assert.strictEqual((await fetch(url("uid-1/survey 1/IMG 1.jpg"), { method: "POST" })).status, 405);
});

test("published releases are public; nothing else of their folder is", async (t) => {
  const release = await fetch(`${base}/releases/kelvaro.deb`);
  assert.strictEqual(release.status, 200);
  assert.strictEqual(release.headers.get("content-length"), "13");
  assert.strictEqual(await release.text(), "package bytes");
  const cases = [
    ["missing release", "/releases/Kelvaro.dmg"],
    ["hidden file", "/releases/.hidden.deb"],
    ["link leading out of the folder", "/releases/outside.deb"],
    ["climbing out", "/releases/..%2Fkelvaro-outside.txt"],
    ["a folder below", "/releases/a/kelvaro.deb"],
    ["the folder itself", "/releases/"],
  ];
  for (const [name, address] of cases) {
    await t.test(name, async () => assert.strictEqual((await fetch(base + address)).status, 404));
  }
});
