"use strict";
// Callable functions of the demo project.
const { onCall, HttpsError } = require("firebase-functions/v2/https");
const { initializeApp } = require("firebase-admin/app");
const { getFirestore, FieldValue } = require("firebase-admin/firestore");
const { isValidKey, signedUrl } = require("./signing");

initializeApp();

const options = { region: "us-central1", timeoutSeconds: 60 };

// Set by cloud/start for the emulator's runtime.
function objectServer() {
  const base = process.env.KELVARO_DEMO_OBJECTS_URL;
  const secret = process.env.KELVARO_DEMO_SIGNING_SECRET;
  if (!base || !secret) throw new HttpsError("failed-precondition", "The object server is not configured");
  const lifetimeSeconds = Number(process.env.KELVARO_DEMO_URL_LIFETIME_SECONDS || 900);
  return { base, secret, lifetimeSeconds };
}

// The caller's uid; an object key belongs to the account named by its first segment.
function ownKey(request) {
  if (!request.auth) throw new HttpsError("unauthenticated", "Sign in to download objects");
  const key = request.data && request.data.key;
  if (!isValidKey(key)) throw new HttpsError("invalid-argument", "key must be an object key");
  if (key.split("/")[0] !== request.auth.uid) throw new HttpsError("permission-denied", "The object belongs to another account");
  return key;
}

exports.generateR2DownloadUrl = onCall(options, (request) => {
  const key = ownKey(request);
  const { base, secret, lifetimeSeconds } = objectServer();
  return { url: signedUrl({ base, secret, key, lifetimeSeconds }) };
});

// Takes the upload record out of the "uploaded" state once the desktop has the file.
exports.confirmDownload = onCall(options, async (request) => {
  const key = ownKey(request);
  const fileId = request.data.fileId;
  if (typeof fileId !== "string" || fileId === "" || fileId.includes("/")) {
    throw new HttpsError("invalid-argument", "fileId must be a document id");
  }
  const record = getFirestore().doc(`user_uploads/${request.auth.uid}/files/${fileId}`);
  return getFirestore().runTransaction(async (transaction) => {
    const snapshot = await transaction.get(record);
    if (!snapshot.exists) throw new HttpsError("not-found", "No upload record with this id");
    if (snapshot.get("s3Key") !== key) throw new HttpsError("failed-precondition", "The record names another key");
    if (snapshot.get("status") !== "uploaded") return { status: snapshot.get("status") ?? null };
    transaction.update(record, { status: "downloaded", source: "cloud", downloadedAt: FieldValue.serverTimestamp() });
    return { status: "downloaded" };
  });
});
