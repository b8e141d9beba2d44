// A plain dashboard over the agent's JSON API: one card per route.
(function () {
  "use strict";
  // The API's base path is given by the page (the agent fills it in), so it
  // is right from any URL below the UI path and for any server.basePath.
  const meta = document.querySelector('meta[name="gatewarden-base-path"]');
  const given = meta ? meta.getAttribute("content") : "";
  const base = given && given.charAt(0) === "/" ? given.replace(/\/+$/, "") : "/gatewarden";
  const api = (p) => base + p;
  const cards = [
    ["Overview", "/api/v1/overview"],
    ["Health", "/api/v1/health"],
    ["Alerts", "/api/v1/alerts"],
    ["NGINX live", "/api/v1/nginx/live"],
    ["Upstreams", "/api/v1/nginx/upstreams"],
    ["Cache", "/api/v1/nginx/cache"],
    ["Limits", "/api/v1/nginx/limits"],
    ["WAF status", "/api/v1/waf/status"],
    ["WAF summary", "/api/v1/waf/summary"],
    ["GeoIP", "/api/v1/geo/status"],
    ["Runtime", "/api/v1/runtime"],
  ];

  function el(tag, attrs, ...kids) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    for (const k of kids) e.append(k);
    return e;
  }

  async function getJSON(path) {
    const res = await fetch(api(path), { headers: { Accept: "application/json" } });
    let body = null;
    try { body = await res.json(); } catch (_) { /* not JSON */ }
    return { status: res.status, body };
  }

  async function loadCard(title, path, holder) {
    const status = el("small", {}, "loading…");
    const pre = el("pre", {});
    holder.replaceChildren(el("h2", {}, title, status), pre);
    try {
      const r = await getJSON(path);
      status.textContent = r.status === 200 ? path : path + " · " + r.status;
      status.className = r.status === 200 ? "" : "bad";
      pre.textContent = r.body ? JSON.stringify(r.body, null, 2) : "(no JSON)";
    } catch (e) {
      status.textContent = "unreachable";
      status.className = "bad";
      pre.textContent = String(e);
    }
  }

  async function loadMode() {
    const value = document.getElementById("mode-value");
    const note = document.getElementById("mode-note");
    const buttons = document.querySelectorAll("#waf-mode button");
    try {
      const r = await getJSON("/api/v1/waf/mode");
      const doc = r.body || {};
      const mode = doc.mode || doc.engineMode || doc.current || "unknown";
      value.textContent = r.status === 200 ? mode : "unavailable (" + r.status + ")";
      const writable = doc.writable === true;
      note.textContent = writable ? "Switching validates with nginx -t, rolls back on failure and reloads."
                                  : "Read-only agent: switching is disabled (server.readOnly).";
      buttons.forEach((b) => { b.disabled = !writable || b.dataset.mode === mode; });
    } catch (e) {
      value.textContent = "unreachable";
      buttons.forEach((b) => { b.disabled = true; });
    }
  }

  async function switchMode(mode) {
    const note = document.getElementById("mode-note");
    note.textContent = "Switching to " + mode + "…";
    const res = await fetch(api("/api/v1/waf/mode"), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ mode }),
    });
    let body = {};
    try { body = await res.json(); } catch (_) { /* ignore */ }
    note.textContent = res.status === 200 ? "Switched to " + mode + "." : "Failed: " + (body.error || res.status);
    await loadMode();
  }

  async function refresh() {
    try {
      const h = await getJSON("/agent/healthz");
      document.getElementById("agent").textContent =
        h.body ? "agent " + h.body.version + " · up " + h.body.uptimeSeconds + " s" : "agent unreachable";
    } catch (_) {
      document.getElementById("agent").textContent = "agent unreachable";
    }
    loadMode();
    const holder = document.getElementById("cards");
    holder.replaceChildren();
    for (const [title, path] of cards) {
      const card = el("section", { class: "card" });
      holder.append(card);
      loadCard(title, path, card);
    }
  }

  document.getElementById("refresh").addEventListener("click", refresh);
  document.querySelectorAll("#waf-mode button").forEach((b) =>
    b.addEventListener("click", () => switchMode(b.dataset.mode)));
  refresh();
})();
