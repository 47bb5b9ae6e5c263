// Calls to the agent's local routes: an optional base URL and bearer token from
// browser storage, JSON headers, and a time limit on every call.

const TIMEOUT_MS = 60000;

export function baseUrl() {
  const stored = localStorage.getItem("core_api_url");
  return stored ? stored.replace(/\/+$/, "") : "";
}

export function logoUrl(version) {
  const url = `${baseUrl()}/device-assets/header-logo`;
  return version ? `${url}?v=${encodeURIComponent(version)}` : url;
}

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// Performs one call and reads its answer with `read` (the text by default), head and
// body within the one time limit, so a server that stalls mid-body is cut off too.
// Resolves with what `read` yields from a 2xx answer, else throws an ApiError
// carrying the server's plain-text answer.
export async function call(path, { method = "GET", headers = {}, body, read = (res) => res.text() } = {}) {
  const all = { Accept: "application/json", "Content-Type": "application/json", ...headers };
  const token = localStorage.getItem("auth_token");
  if (token) all.Authorization = `Bearer ${token}`;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), TIMEOUT_MS);
  try {
    const res = await fetch(baseUrl() + path, { method, headers: all, body, signal: abort.signal });
    if (!res.ok) {
      const text = (await res.text().catch(() => "")).trim();
      throw new ApiError(text, res.status);
    }
    return await read(res);
  } finally {
    clearTimeout(timer);
  }
}

export function getJson(path) {
  return call(path, { read: (res) => res.json() });
}
