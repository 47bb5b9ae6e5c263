// The device's home screen: banner with name and header logo, the cloud indicator,
// and the tiles of the deployed applications, each opening in a frame.
import { ApiError, call, getJson, logoUrl } from "./api.js";
import { iconSvg } from "./icons.js";
import { PrepError, prepareImage } from "./image-prep.js";

const APPS_EVERY_MS = 3000;
const STATE_EVERY_MS = 300000;
const KEY_APPS = "vornalt_apps";
const KEY_OPENED = "vornalt_opened_ids";
const KEY_ORDER = "vornalt_app_order";
const PALETTE = ["#2f6fed", "#0f9d8a", "#e0643a", "#8b5cf6", "#d9a21b", "#e0457b", "#1e9bd7", "#5f8d3a"];

const $ = (id) => document.getElementById(id);
const ui = {
  name: $("device-name"),
  bannerImage: $("banner-image"),
  cloud: $("cloud"),
  cloudText: $("cloud-text"),
  editToggle: $("edit-toggle"),
  editor: $("banner-editor"),
  logoFile: $("logo-file"),
  logoRemove: $("logo-remove"),
  tiles: $("tiles"),
  count: $("app-count"),
  empty: $("empty"),
  viewer: $("viewer"),
  viewerTitle: $("viewer-title"),
  viewerAddress: $("viewer-address"),
  viewerFrame: $("viewer-frame"),
  viewerClose: $("viewer-close"),
  toast: $("toast"),
};

let tiles = [];
let editing = false;
let lastState = "offline";
let logoVersion = "";

function readJson(key, fallback) {
  try {
    const v = JSON.parse(localStorage.getItem(key));
    return Array.isArray(v) ? v : fallback;
  } catch {
    return fallback;
  }
}
const writeJson = (key, value) => localStorage.setItem(key, JSON.stringify(value));
const orderKey = (t) => `${t.title}::${t.link}`;

// ---- tiles -------------------------------------------------------------------

function tilesFrom(list) {
  const made = [];
  list.forEach((app, i) => {
    if (!app || app.isVisible === false) return;
    made.push({
      id: `api-${i}`,
      title: app.name ? String(app.name) : `App #${i + 1}`,
      link: app.appUrl ? String(app.appUrl) : "",
      icon: app.appIcon && app.appIcon !== "none" ? String(app.appIcon) : "",
      color: PALETTE[i % PALETTE.length],
    });
  });
  const order = readJson(KEY_ORDER, []);
  const ranked = [];
  for (const key of order) {
    const t = made.find((m) => !ranked.includes(m) && orderKey(m) === key);
    if (t) ranked.push(t);
  }
  return ranked.concat(made.filter((m) => !ranked.includes(m)));
}

function hostOf(link) {
  try {
    const u = new URL(link, location.href);
    return u.host + (u.pathname !== "/" ? u.pathname : "");
  } catch {
    return link;
  }
}

function renderTiles() {
  const opened = new Set(readJson(KEY_OPENED, []));
  const items = tiles.map((t, index) => {
    const li = document.createElement("li");
    li.className = "tile";
    li.dataset.id = t.id;
    li.draggable = editing;
    const button = document.createElement("button");
    button.type = "button";
    button.className = "tile-open";
    button.style.setProperty("--tile", t.color);
    button.setAttribute("aria-label", `Open ${t.title}`);
    const icon = document.createElement("span");
    icon.className = "tile-icon";
    const svg = iconSvg(t.icon);
    if (svg) icon.innerHTML = svg;  // fixed markup from the icon table
    else icon.textContent = (t.title.trim()[0] || "A").toUpperCase();
    const title = document.createElement("span");
    title.className = "tile-title";
    title.textContent = t.title;
    const sub = document.createElement("span");
    sub.className = "tile-sub";
    sub.textContent = t.link ? hostOf(t.link) : "No address";
    button.append(icon, title, sub);
    if (!opened.has(t.id)) {
      const badge = document.createElement("span");
      badge.className = "tile-new";
      badge.textContent = "New";
      button.append(badge);
    }
    button.addEventListener("click", () => (editing ? null : openTile(t)));
    li.append(button);
    if (editing) li.append(moveButtons(index));
    wireDrag(li, index);
    return li;
  });
  ui.tiles.replaceChildren(...items);
  ui.tiles.classList.toggle("editing", editing);
  ui.empty.hidden = tiles.length > 0;
  ui.count.textContent = tiles.length ? `${tiles.length} ${tiles.length === 1 ? "app" : "apps"}` : "";
}

function moveButtons(index) {
  const bar = document.createElement("span");
  bar.className = "tile-move";
  for (const [label, delta, glyph] of [["Move earlier", -1, "\u2039"], ["Move later", 1, "\u203a"]]) {
    const b = document.createElement("button");
    b.type = "button";
    b.setAttribute("aria-label", label);
    b.textContent = glyph;
    b.disabled = index + delta < 0 || index + delta >= tiles.length;
    b.addEventListener("click", () => moveTile(index, index + delta));
    bar.append(b);
  }
  return bar;
}

function moveTile(from, to) {
  if (from === to || to < 0 || to >= tiles.length) return;
  const [t] = tiles.splice(from, 1);
  tiles.splice(to, 0, t);
  writeJson(KEY_ORDER, tiles.map(orderKey));
  renderTiles();
}

let dragFrom = -1;
function wireDrag(li, index) {
  li.addEventListener("dragstart", (e) => {
    dragFrom = index;
    e.dataTransfer.effectAllowed = "move";
    li.classList.add("dragging");
  });
  li.addEventListener("dragend", () => li.classList.remove("dragging"));
  li.addEventListener("dragover", (e) => {
    if (dragFrom >= 0) e.preventDefault();
  });
  li.addEventListener("drop", (e) => {
    e.preventDefault();
    moveTile(dragFrom, index);
    dragFrom = -1;
  });
}

async function pollApps() {
  try {
    const doc = await getJson("/apps");
    const apps = doc && doc.apps ? doc.apps : {};
    ui.name.textContent = apps.deviceName ? String(apps.deviceName) : "Vornalt";
    document.title = ui.name.textContent;
    tiles = tilesFrom(Array.isArray(apps.list) ? apps.list : []);
    writeJson(KEY_APPS, tiles);
    renderTiles();
  } catch {
    // A failed poll keeps the tiles shown.
  }
}

// ---- the frame viewer ----------------------------------------------------------

// Only web addresses open in the frame: a script address would run inside this page.
function safeLink(link) {
  try {
    const u = new URL(link, location.href);
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}

function openTile(t) {
  const href = safeLink(t.link);
  if (!href) {
    toast(`${t.title} has no web address to open`);
    return;
  }
  const opened = readJson(KEY_OPENED, []);
  if (!opened.includes(t.id)) writeJson(KEY_OPENED, opened.concat(t.id));
  ui.viewerTitle.textContent = t.title;
  ui.viewerAddress.textContent = href;
  ui.viewerFrame.src = href;
  ui.viewer.hidden = false;
  document.body.classList.add("viewing");
  ui.viewerClose.focus();
  renderTiles();
}

function closeViewer() {
  ui.viewer.hidden = true;
  ui.viewerFrame.src = "about:blank";
  document.body.classList.remove("viewing");
}

// ---- cloud indicator -------------------------------------------------------------

function renderCloud() {
  const online = lastState !== "offline" && navigator.onLine;
  ui.cloud.dataset.state = online ? "online" : "offline";
  ui.cloudText.textContent = online ? `Cloud ${lastState.charAt(0).toUpperCase()}${lastState.slice(1)}` : "Cloud Offline";
}

async function pollState() {
  try {
    const doc = await getJson("/state");
    lastState = doc && typeof doc.state === "string" ? doc.state : lastState;
    renderCloud();
  } catch {
    // A failed poll leaves the indicator as it was.
  }
}

// ---- banner --------------------------------------------------------------------

function loadBannerImage() {
  ui.bannerImage.hidden = false;
  ui.bannerImage.src = logoUrl(logoVersion);
}

function setEditing(on) {
  editing = on;
  ui.editor.hidden = !on;
  ui.editToggle.textContent = on ? "Done" : "Customize";
  ui.editToggle.setAttribute("aria-pressed", String(on));
  document.body.classList.toggle("editing", on);
  renderTiles();
}

async function uploadLogo(file) {
  try {
    const blob = await prepareImage(file);
    const res = await call("/device-assets/header-logo", {
      method: "POST",
      headers: { "Content-Type": blob.type || "application/octet-stream" },
      body: blob,
    });
    const answer = await res.json();
    logoVersion = answer.sha256 || String(Date.now());
    loadBannerImage();
    toast("Banner image updated");
  } catch (e) {
    toast(errorText(e, "Could not update the banner image"), true);
  }
}

async function removeLogo() {
  if (!confirm("Remove the banner image?")) return;
  try {
    await call("/device-assets/header-logo", { method: "DELETE" });
    ui.bannerImage.hidden = true;
    ui.bannerImage.removeAttribute("src");
    toast("Banner image removed");
  } catch (e) {
    toast(errorText(e, "Could not remove the banner image"), true);
  }
}

// ---- messages ------------------------------------------------------------------

// The server's answer text or a preparation message; other failures (network,
// time-out) get the caller's fixed text.
function errorText(e, fallback) {
  if ((e instanceof ApiError || e instanceof PrepError) && e.message) return e.message;
  return fallback;
}

let toastTimer = 0;
function toast(text, error = false) {
  ui.toast.textContent = text;
  ui.toast.classList.toggle("error", error);
  ui.toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => (ui.toast.hidden = true), 4000);
}

// ---- start ---------------------------------------------------------------------

function start() {
  tiles = readJson(KEY_APPS, []).filter((t) => t && typeof t.id === "string");
  renderTiles();
  renderCloud();

  ui.bannerImage.addEventListener("error", () => (ui.bannerImage.hidden = true));
  ui.bannerImage.addEventListener("load", () => (ui.bannerImage.hidden = false));
  loadBannerImage();

  ui.editToggle.addEventListener("click", () => setEditing(!editing));
  ui.logoFile.addEventListener("change", () => {
    const file = ui.logoFile.files && ui.logoFile.files[0];
    ui.logoFile.value = "";
    if (file) uploadLogo(file);
  });
  ui.logoRemove.addEventListener("click", removeLogo);
  ui.viewerClose.addEventListener("click", closeViewer);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !ui.viewer.hidden) closeViewer();
  });
  window.addEventListener("online", renderCloud);
  window.addEventListener("offline", renderCloud);

  pollApps();
  setInterval(pollApps, APPS_EVERY_MS);
  pollState();
  setInterval(pollState, STATE_EVERY_MS);
}

start();
