"use strict";
// Signed, expiring download addresses: shared by the callable function that hands them out
// and the local object server that checks them.
const crypto = require("node:crypto");

// Object keys are "<uid>/<more>/<file>": relative, no empty, "." or ".." segment, no backslash.
function isValidKey(key) {
  if (typeof key !== "string" || key.length === 0 || key.length > 1024) return false;
  if (key.includes("\\") || key.includes("\0")) return false;
  return key.split("/").every((segment) => segment !== "" && segment !== "." && segment !== "..");
}

function signature(secret, key, expires) {
  return crypto.createHmac("sha256", secret).update(`${key}\n${expires}`).digest("hex");
}

function encodeKey(key) {
  return key.split("/").map(encodeURIComponent).join("/");
}

// `base` is the object server's address, e.g. http://127.0.0.1:9290.
function signedUrl({ base, secret, key, lifetimeSeconds, now = Date.now() }) {
  const expires = Math.floor(now / 1000) + lifetimeSeconds;
  return `${base}/o/${encodeKey(key)}?expires=${expires}&signature=${signature(secret, key, expires)}`;
}

// Gives "ok", "expired" or "bad-signature" for a request's key and query values.
function checkSignature({ secret, key, expires, sig, now = Date.now() }) {
  if (!/^\d{1,12}$/.test(expires || "") || !/^[0-9a-f]{64}$/.test(sig || "")) return "bad-signature";
  const expected = Buffer.from(signature(secret, key, expires), "hex");
  if (!crypto.timingSafeEqual(expected, Buffer.from(sig, "hex"))) return "bad-signature";
  return Number(expires) * 1000 > now ? "ok" : "expired";
}

module.exports = { isValidKey, signedUrl, checkSignature };
