// Client-side routes below the UI path (the page's <base href>): the page
// name is the first path segment after it, the query string holds the
// page's state (its time range, filters, offsets, the selected incident) so
// a view can be shared by its URL.
import { useEffect, useState } from "preact/hooks";
import { rangeKeys } from "./range";

export const pages = [
  { id: "", title: "Overview" },
  { id: "nginx", title: "NGINX" },
  { id: "waf", title: "WAF" },
  { id: "attacks", title: "Attacks" },
  { id: "access", title: "Access log" },
  { id: "geoip", title: "GeoIP" },
] as const;

export type PageId = (typeof pages)[number]["id"];

function uiRoot(): string {
  const p = new URL(document.baseURI).pathname;
  return p.endsWith("/") ? p : p.slice(0, p.lastIndexOf("/") + 1);
}

export function currentPage(): PageId | null {
  const root = uiRoot();
  let rest = location.pathname.startsWith(root) ? location.pathname.slice(root.length) : "";
  rest = rest.replace(/\/+$/, "");
  const found = pages.find((p) => p.id === rest);
  return found ? found.id : null;
}

// A link to a page. The console's clock goes with it: a link that names no
// time range of its own keeps the one of the page it is on.
export function pageHref(id: PageId, query?: URLSearchParams | Record<string, string>): string {
  const params = new URLSearchParams(query instanceof URLSearchParams ? query : query || {});
  if (!rangeKeys.some((k) => params.get(k))) {
    const here = new URLSearchParams(location.search);
    for (const k of rangeKeys) {
      const v = here.get(k);
      if (v) params.set(k, v);
    }
  }
  for (const [k, v] of [...params.entries()]) if (v === "") params.delete(k);
  const qs = params.toString();
  return uiRoot() + id + (qs ? "?" + qs : "");
}

const changed = "gw:navigate";

export function navigate(href: string, replace = false): void {
  const url = new URL(href, document.baseURI);
  if (url.origin !== location.origin) return;
  if (replace) history.replaceState(null, "", url.pathname + url.search);
  else history.pushState(null, "", url.pathname + url.search);
  window.dispatchEvent(new Event(changed));
}

// Sets (or, with an empty value, removes) query parameters of the current page.
export function setQuery(updates: Record<string, string | null | undefined>, replace = false): void {
  const params = new URLSearchParams(location.search);
  for (const [k, v] of Object.entries(updates)) {
    if (v === null || v === undefined || v === "") params.delete(k);
    else params.set(k, v);
  }
  const qs = params.toString();
  navigate(location.pathname + (qs ? "?" + qs : ""), replace);
}

export function useLocation(): { page: PageId | null; query: URLSearchParams; key: string } {
  const [key, setKey] = useState(location.pathname + location.search);
  useEffect(() => {
    const update = () => setKey(location.pathname + location.search);
    window.addEventListener("popstate", update);
    window.addEventListener(changed, update);
    return () => {
      window.removeEventListener("popstate", update);
      window.removeEventListener(changed, update);
    };
  }, []);
  return { page: currentPage(), query: new URLSearchParams(location.search), key };
}

// A click on an in-app link moves with the History API instead of a reload;
// modified clicks (new tab, new window) are left to the browser.
export function onLinkClick(e: MouseEvent): void {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  const a = (e.currentTarget as HTMLAnchorElement) || null;
  if (!a || !a.href) return;
  e.preventDefault();
  navigate(a.href);
}
