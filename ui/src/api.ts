// The agent's JSON API, reached on this page's own origin only.

// The API's base path as the agent filled it into the page. Anything that is
// not a plain absolute path on this origin ("//host", a URL, the unfilled
// placeholder) gives the default, so a request never leaves the origin.
function readBasePath(): string {
  const meta = document.querySelector('meta[name="gatewarden-base-path"]');
  const given = (meta && meta.getAttribute("content")) || "";
  if (/^\/(?!\/)[^\s{}\\?#]*$/.test(given)) {
    const trimmed = given.replace(/\/+$/, "");
    return trimmed === "" ? "/gatewarden" : trimmed;
  }
  return "/gatewarden";
}

export const basePath = readBasePath();

export type Query = Record<string, string | number | boolean | undefined | null>;

export function apiURL(path: string, query?: Query): string {
  const params = new URLSearchParams();
  if (query) {
    for (const [k, v] of Object.entries(query)) {
      if (v === undefined || v === null || v === "" || v === false) continue;
      params.set(k, String(v));
    }
  }
  const qs = params.toString();
  return basePath + path + (qs ? "?" + qs : "");
}

// JSON.parse, except that integers beyond 2^53 (nginx counters can be) are
// kept as their exact decimal text instead of being rounded.
export function parseJSON(text: string): unknown {
  let out = "";
  let last = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 92) i++; // backslash: skip the escaped character
      else if (c === 34) inString = false;
      continue;
    }
    if (c === 34) {
      inString = true;
      continue;
    }
    if (c === 45 || (c >= 48 && c <= 57)) {
      let j = i + 1;
      while (j < text.length) {
        const d = text.charCodeAt(j);
        if ((d >= 48 && d <= 57) || d === 46 || d === 101 || d === 69 || d === 43 || d === 45) j++;
        else break;
      }
      const lit = text.slice(i, j);
      if (/^-?\d{16,}$/.test(lit) && !Number.isSafeInteger(Number(lit))) {
        out += text.slice(last, i) + '"' + lit + '"';
        last = j;
      }
      i = j - 1;
    }
  }
  return JSON.parse(last === 0 ? text : out + text.slice(last));
}

export type Result<T> =
  | { ok: true; status: number; data: T }
  | { ok: false; status: number; error: string; data?: unknown };

async function call<T>(path: string, init: RequestInit, query?: Query): Promise<Result<T>> {
  let res: Response;
  try {
    res = await fetch(apiURL(path, query), {
      ...init,
      credentials: "same-origin",
      mode: "same-origin",
      redirect: "error",
      cache: "no-store",
      headers: { Accept: "application/json", ...(init.headers || {}) },
    });
  } catch (e) {
    if (e instanceof DOMException && e.name === "AbortError") throw e;
    return { ok: false, status: 0, error: "agent unreachable (" + String((e as Error).message || e) + ")" };
  }
  let body: unknown = undefined;
  const text = await res.text();
  try {
    body = text ? parseJSON(text) : undefined;
  } catch {
    body = undefined;
  }
  if (res.ok && body !== undefined) return { ok: true, status: res.status, data: body as T };
  // An error document may name the query parameter it refuses.
  const doc = body && typeof body === "object" ? (body as { error?: unknown; parameter?: unknown }) : {};
  const msg =
    typeof doc.error === "string"
      ? doc.error + (typeof doc.parameter === "string" && doc.parameter ? ` (parameter ${doc.parameter})` : "")
      : res.ok
        ? "answer is not JSON"
        : res.statusText || "request failed";
  return { ok: false, status: res.status, error: "HTTP " + res.status + ": " + msg, data: body };
}

export function getJSON<T>(path: string, query?: Query, signal?: AbortSignal): Promise<Result<T>> {
  return call<T>(path, { method: "GET", signal }, query);
}

export function postJSON<T>(path: string, payload: unknown): Promise<Result<T>> {
  return call<T>(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(payload),
  });
}
