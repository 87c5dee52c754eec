#!/usr/bin/env node
"use strict";
// Writes what the phone would leave in the demo cloud for one surveyor: the account, surveys
// (visits), media objects in the object folder and their upload records, one of them marked
// "deleted". Prints the custom sign-in token the phone would hand over. Needs cloud/start.
//   node cloud/seed.js [--uid UID] [--email ADDRESS] [--name NAME] [--objects DIR]
// With --upload it records only that one file, as the phone does after a cloud upload:
//   node cloud/seed.js --uid UID --upload FILE [--survey-id ID] [--folder NAME] [--file-id ID]
// With --publish-update it publishes only a newer version of the desktop program: the
// installer (FILE, or a small stand-in) at the demo update endpoint's "/releases/kelvaro.deb"
// and config/app_downloads naming that version, so an opening dashboard offers the update:
//   node cloud/seed.js --publish-update VERSION [--build NUMBER] [--release FILE] [--releases DIR]
const fs = require("node:fs");
const path = require("node:path");
const crypto = require("node:crypto");

const project = "demo-kelvaro";
const accountHost = process.env.FIREBASE_AUTH_EMULATOR_HOST || "127.0.0.1:9099";
const documentsHost = process.env.FIRESTORE_EMULATOR_HOST || "127.0.0.1:8080";
const state = process.env.KELVARO_CLOUD_STATE || path.join(__dirname, ".state");

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}
const uid = option("uid", "demo-surveyor");
const email = option("email", `${uid}@demo-kelvaro.test`);
const displayName = option("name", "Demo Surveyor");
const objects = option("objects", process.env.KELVARO_DEMO_OBJECTS_DIR || path.join(state, "objects"));
const releases = option("releases", process.env.KELVARO_DEMO_RELEASES_DIR || path.join(state, "releases"));

// The emulators take "Bearer owner" as admin access, past the security rules.
async function call(method, url, body) {
  const response = await fetch(url, {
    method,
    headers: { "Content-Type": "application/json", Authorization: "Bearer owner" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${url}: HTTP ${response.status} ${text}`);
  return text ? JSON.parse(text) : {};
}

function value(v) {
  if (v instanceof Date) return { timestampValue: v.toISOString() };
  if (Number.isInteger(v)) return { integerValue: String(v) };
  if (typeof v === "boolean") return { booleanValue: v };
  return { stringValue: String(v) };
}

async function setDocument(documentPath, fields) {
  const encoded = Object.fromEntries(Object.entries(fields).map(([k, v]) => [k, value(v)]));
  await call("PATCH", `http://${documentsHost}/v1/projects/${project}/databases/(default)/documents/${documentPath}`,
    { fields: encoded });
}

async function ensureAccount() {
  try {
    await call("POST", `http://${accountHost}/identitytoolkit.googleapis.com/v1/projects/${project}/accounts`,
      { localId: uid, email, displayName });
  } catch (error) {
    if (!/DUPLICATE_LOCAL_ID|EMAIL_EXISTS/.test(error.message)) throw error;
  }
}

// The same rule the desktop uses for a survey's folder.
function folderName(vehicle, owner, surveyId) {
  const v = vehicle.trim().toUpperCase();
  const o = owner.trim();
  if (!v && !o) return surveyId || "Unknown";
  return (v && o ? `${v} - ${o}` : v || o).replace(/[\\/:*?"<>|]/g, "_");
}

function customToken() {
  const b64 = (object) => Buffer.from(JSON.stringify(object)).toString("base64url");
  const now = Math.floor(Date.now() / 1000);
  return `${b64({ alg: "none", typ: "JWT" })}.${b64({
    aud: "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit",
    iat: now, exp: now + 3600, iss: "seed@demo-kelvaro.test", sub: "seed@demo-kelvaro.test", uid,
  })}.`;
}

// The phone's cloud road for one file: the object under "<uid>/<surveyId>/<name>", then its
// upload record marked "uploaded".
async function recordUpload(file) {
  const surveyId = option("survey-id", "survey-1");
  const fileName = path.basename(file);
  const fileId = option("file-id", crypto.randomUUID());
  const key = `${uid}/${surveyId}/${fileName}`;
  fs.mkdirSync(path.join(objects, uid, surveyId), { recursive: true });
  fs.copyFileSync(file, path.join(objects, ...key.split("/")));
  const record = { status: "uploaded", s3Key: key, fileName, surveyId };
  const folder = option("folder", "");
  if (folder) record.folderName = folder;
  await setDocument(`user_uploads/${uid}/files/${fileId}`, record);
  console.log(`seed: recorded ${fileName} as upload ${fileId} of ${uid} (key ${key})`);
}

// What the publisher of a new desktop version does: the installer goes up first, then the
// document that points the programs at it.
async function publishUpdate(version) {
  if (!/^\d+(\.\d+){0,3}([-+][0-9A-Za-z.-]+)?$/.test(version)) throw new Error(`not a version: ${version}`);
  const build = Number(option("build", "1"));
  if (!Number.isInteger(build) || build < 1) throw new Error("--build takes a whole number from 1");
  const release = option("release", "");
  const bytes = release ? fs.readFileSync(release) : Buffer.from(`Kelvaro Computer ${version}: demo installer\n`);
  fs.mkdirSync(releases, { recursive: true });
  // Written beside and renamed, so the server never hands out half an installer.
  const target = path.join(releases, "kelvaro.deb");
  const partial = `${target}.${process.pid}.part`;
  fs.writeFileSync(partial, bytes);
  fs.renameSync(partial, target);
  await setDocument("config/app_downloads", {
    desktop_version: version, latest_version: version, latest_build_number: build, force_update: false,
    linux_sha256: crypto.createHash("sha256").update(bytes).digest("hex"),
  });
  console.log(`seed: published version ${version} (build ${build}), installer ${target} (${bytes.length} bytes)`);
}

async function main() {
  const update = option("publish-update", "");
  if (update) return publishUpdate(update);
  await ensureAccount();
  const upload = option("upload", "");
  if (upload) {
    await recordUpload(upload);
    console.log(`seed: custom token for pairing:\n${customToken()}`);
    return;
  }
  const surveys = [
    { id: "survey-ka01ab1234", vehicleNumber: "ka01ab1234", ownerName: "Ravi Kumar", photos: 2, videos: 1 },
    { id: "survey-mh12cd5678", vehicleNumber: "MH12CD5678", ownerName: "Sunita Rao", photos: 1, videos: 0 },
    { id: "survey-no-vehicle", vehicleNumber: "", ownerName: "", photos: 1, videos: 0 },
  ];
  let minutesAgo = 90;
  for (const survey of surveys) {
    await setDocument(`visits/${survey.id}`, {
      userId: uid, vehicleNumber: survey.vehicleNumber, ownerName: survey.ownerName,
      photoCount: survey.photos, videoCount: survey.videos, totalMediaCount: survey.photos + survey.videos,
      createdAt: new Date(Date.now() - (minutesAgo -= 30) * 60000),
    });
    const folder = folderName(survey.vehicleNumber, survey.ownerName, survey.id);
    for (let i = 1; i <= survey.photos + survey.videos; i++) {
      const fileName = i <= survey.photos ? `IMG_${i}.jpg` : `VID_${i}.mp4`;
      const key = `${uid}/${survey.id}/${fileName}`;
      fs.mkdirSync(path.join(objects, uid, survey.id), { recursive: true });
      fs.writeFileSync(path.join(objects, ...key.split("/")), crypto.randomBytes(64 * 1024 * i));
      const record = { status: "uploaded", s3Key: key, fileName, surveyId: survey.id };
      // The phone names the folder on most records; older ones carry only the survey id.
      if (i !== 2) record.folderName = folder;
      await setDocument(`user_uploads/${uid}/files/${survey.id}-${i}`, record);
    }
  }
  await setDocument(`user_uploads/${uid}/files/deleted-1`,
    { status: "deleted", fileName: "IMG_old.jpg", surveyId: surveys[0].id, folderName: folderName("ka01ab1234", "Ravi Kumar", "") });
  await setDocument("config/app_downloads", { desktop_version: "1.0.0", latest_version: "1.0.0", latest_build_number: 1,
    force_update: false, mac_url: "" });
  console.log(`seed: account ${uid} (${email}), ${surveys.length} surveys, objects in ${objects}`);
  console.log(`seed: custom token for pairing:\n${customToken()}`);
}

main().catch((error) => {
  console.error(`seed: ${error.message}`);
  process.exit(1);
});
