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
  reorderHint: $("reorder-hint"),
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

// Tile elements by tile key, kept from one render to the next: a poll that changes
// nothing leaves the page as it is, and a changed tile is updated in place, so the
// keyboard focus stays where the user put it.
let views = new Map();

// Tiles are told apart by title and link, as the stored order does; the ids follow
// the positions in the server's list and shift when an app comes or goes.
function tileKeys(list) {
  const seen = new Map();
  return list.map((t) => {
    const base = orderKey(t);
    const n = seen.get(base) || 0;
    seen.set(base, n + 1);
    return JSON.stringify([base, n]);
  });
}

function makeView() {
  const li = document.createElement("li");
  li.className = "tile";
  const button = document.createElement("button");
  button.type = "button";
  button.className = "tile-open";
  const icon = document.createElement("span");
  icon.className = "tile-icon";
  const title = document.createElement("span");
  title.className = "tile-title";
  const sub = document.createElement("span");
  sub.className = "tile-sub";
  button.append(icon, title, sub);
  li.append(button);
  const view = { li, button, icon, title, sub, badge: null, move: null, tile: null, shown: { isNew: false, editing: false } };
  button.addEventListener("click", () => (editing ? null : openTile(view.tile)));
  wireDrag(view);
  return view;
}

// Writes into the view only what differs from what it shows.
function updateView(view, t, index, opened) {
  const shown = view.shown;
  const change = (field, value, apply) => {
    if (shown[field] === value) return;
    shown[field] = value;
    apply(value);
  };
  view.tile = t;
  change("id", t.id, (v) => (view.li.dataset.id = v));
  change("color", t.color, (v) => view.button.style.setProperty("--tile", v));
  change("title", t.title, (v) => {
    view.title.textContent = v;
    view.button.setAttribute("aria-label", `Open ${v}`);
  });
  change("icon", `${t.icon}\n${t.title}`, () => {
    const svg = iconSvg(t.icon);
    if (svg) view.icon.innerHTML = svg;  // fixed markup from the icon table
    else view.icon.textContent = (t.title.trim()[0] || "A").toUpperCase();
  });
  change("sub", t.link ? hostOf(t.link) : "No address", (v) => (view.sub.textContent = v));
  change("isNew", !opened.has(t.id), (v) => {
    if (v) {
      view.badge = document.createElement("span");
      view.badge.className = "tile-new";
      view.badge.textContent = "New";
      view.button.append(view.badge);
    } else {
      view.badge.remove();
      view.badge = null;
    }
  });
  change("editing", editing, (v) => {
    view.li.draggable = v;
    if (v) {
      view.move = moveButtons(view);
      view.li.append(view.move);
    } else {
      view.move.remove();
      view.move = null;
    }
  });
  if (view.move) {
    const [earlier, later] = view.move.children;
    earlier.disabled = index === 0;
    later.disabled = index === tiles.length - 1;
  }
}

function renderTiles() {
  const opened = new Set(readJson(KEY_OPENED, []));
  const focused = document.activeElement;
  const keys = tileKeys(tiles);
  const next = new Map();
  const nodes = tiles.map((t, index) => {
    const view = views.get(keys[index]) || makeView();
    next.set(keys[index], view);
    updateView(view, t, index, opened);
    return view.li;
  });
  for (const [key, view] of views) if (!next.has(key)) view.li.remove();
  views = next;
  // Put the nodes in order, moving only those out of place.
  let at = ui.tiles.firstElementChild;
  for (const li of nodes) {
    if (li === at) at = li.nextElementSibling;
    else ui.tiles.insertBefore(li, at);
  }
  // A node that did have to move loses the focus; give it back.
  if (focused && focused !== document.activeElement && ui.tiles.contains(focused)) focused.focus({ preventScroll: true });
  ui.tiles.classList.toggle("editing", editing);
  ui.empty.hidden = tiles.length > 0;
  ui.reorderHint.hidden = tiles.length < 2;  // nothing to reorder
  const count = tiles.length ? `${tiles.length} ${tiles.length === 1 ? "app" : "apps"}` : "";
  if (ui.count.textContent !== count) ui.count.textContent = count;
}

function moveButtons(view) {
  const bar = document.createElement("span");
  bar.className = "tile-move";
  for (const [label, delta, glyph] of [["Move earlier", -1, "\u2039"], ["Move later", 1, "\u203a"]]) {
    const b = document.createElement("button");
    b.type = "button";
    b.setAttribute("aria-label", label);
    b.textContent = glyph;
    b.addEventListener("click", () => {
      const index = tiles.indexOf(view.tile);
      moveTile(index, index + delta);
    });
    bar.append(b);
  }
  return bar;
}

function moveTile(from, to) {
  if (from === to || from < 0 || to < 0 || to >= tiles.length) return;
  const [t] = tiles.splice(from, 1);
  tiles.splice(to, 0, t);
  writeJson(KEY_ORDER, tiles.map(orderKey));
  renderTiles();
}

let dragged = null;
function wireDrag(view) {
  const li = view.li;
  li.addEventListener("dragstart", (e) => {
    dragged = view;
    e.dataTransfer.effectAllowed = "move";
    li.classList.add("dragging");
  });
  li.addEventListener("dragend", () => {
    li.classList.remove("dragging");
    dragged = null;
  });
  li.addEventListener("dragover", (e) => {
    if (dragged) e.preventDefault();
  });
  li.addEventListener("drop", (e) => {
    e.preventDefault();
    if (dragged) moveTile(tiles.indexOf(dragged.tile), tiles.indexOf(view.tile));
    dragged = null;
  });
}

// One poll at a time: a tick that finds the last one still waiting is skipped.
let appsPolling = false;
async function pollApps() {
  if (appsPolling) return;
  appsPolling = true;
  try {
    const doc = await getJson("/apps");
    const apps = doc && doc.apps ? doc.apps : {};
    const name = apps.deviceName ? String(apps.deviceName) : "Vornalt";
    if (ui.name.textContent !== name) ui.name.textContent = name;
    document.title = name;
    tiles = tilesFrom(Array.isArray(apps.list) ? apps.list : []);
    writeJson(KEY_APPS, tiles);
    renderTiles();
  } catch {
    // A failed poll keeps the tiles shown.
  } finally {
    appsPolling = false;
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

let statePolling = false;
async function pollState() {
  if (statePolling) return;
  statePolling = true;
  try {
    const doc = await getJson("/state");
    lastState = doc && typeof doc.state === "string" ? doc.state : lastState;
    renderCloud();
  } catch {
    // A failed poll leaves the indicator as it was.
  } finally {
    statePolling = false;
  }
}

// ---- banner --------------------------------------------------------------------

function loadBannerImage() {
  ui.bannerImage.hidden = false;
  ui.bannerImage.src = logoUrl(logoVersion);
}

// Removal is offered only while the banner shows an image.
function showBannerImage(shown) {
  ui.bannerImage.hidden = !shown;
  ui.logoRemove.hidden = !shown;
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
    const answer = await call("/device-assets/header-logo", {
      method: "POST",
      headers: { "Content-Type": blob.type || "application/octet-stream" },
      body: blob,
      read: (res) => res.json(),
    });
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
    // {"removed":false}: there was none, for example when another page removed it first.
    const answer = await call("/device-assets/header-logo", {
      method: "DELETE",
      read: (res) => res.json().catch(() => ({})),
    });
    showBannerImage(false);
    ui.bannerImage.removeAttribute("src");
    toast(answer && answer.removed === false ? "There was no banner image to remove" : "Banner image removed");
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

  ui.bannerImage.addEventListener("error", () => showBannerImage(false));
  ui.bannerImage.addEventListener("load", () => showBannerImage(true));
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
