// Colour scheme: the system's (auto), or light or dark as chosen.
export type Theme = "auto" | "light" | "dark";
const key = "gatewarden.theme";

export function readTheme(): Theme {
  try {
    const t = localStorage.getItem(key);
    return t === "light" || t === "dark" ? t : "auto";
  } catch {
    return "auto";
  }
}

export function saveTheme(t: Theme): void {
  try {
    localStorage.setItem(key, t);
  } catch {
    /* the choice then lasts for this page only */
  }
}

export function applyTheme(t: Theme): void {
  if (t === "auto") delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = t;
  window.dispatchEvent(new Event("gw:theme"));
}
