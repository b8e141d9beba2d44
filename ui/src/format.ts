// Number, byte, time and ratio formatting for the console.

export function num(v: unknown): string {
  if (typeof v === "number") return Number.isFinite(v) ? v.toLocaleString("en-US") : "–";
  if (typeof v === "string" && /^-?\d+(\.\d+)?$/.test(v)) {
    // Counters beyond 2^53 keep their exact digits.
    const [i, f] = v.split(".");
    return i.replace(/\B(?=(\d{3})+(?!\d))/g, ",") + (f ? "." + f : "");
  }
  return v === undefined || v === null ? "–" : String(v);
}

export function bytes(v: unknown): string {
  const n = typeof v === "number" ? v : Number(v);
  if (!Number.isFinite(n)) return "–";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let x = n;
  let u = 0;
  while (Math.abs(x) >= 1024 && u < units.length - 1) {
    x /= 1024;
    u++;
  }
  return (u === 0 ? String(x) : x.toFixed(x < 10 ? 2 : 1)) + " " + units[u];
}

export function pct(part: number, whole: number): string {
  if (!whole) return "–";
  return ((part / whole) * 100).toFixed(1) + " %";
}

export function duration(seconds: number): string {
  if (!Number.isFinite(seconds)) return "–";
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = Math.floor(seconds % 60);
  if (d) return `${d} d ${h} h`;
  if (h) return `${h} h ${m} min`;
  if (m) return `${m} min ${s} s`;
  return `${s} s`;
}

export function clock(d: Date | null): string {
  return d ? d.toLocaleTimeString("en-GB", { hour12: false }) : "–";
}

export function asNumber(v: unknown): number {
  if (typeof v === "number") return v;
  if (typeof v === "string") {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// Entries of a count map, largest first (ties by key).
export function sortedCounts(m: unknown, limit = 10): { key: string; count: number }[] {
  if (!isObject(m)) return [];
  return Object.entries(m)
    .map(([key, count]) => ({ key, count: asNumber(count) }))
    .sort((a, b) => b.count - a.count || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0))
    .slice(0, limit);
}

// Cache hit ratio as the console shows it everywhere: hits among the
// lookups that could have hit (hit, miss, expired); bypassed requests and
// the rarer states are left out.
export function hitRatio(hit: unknown, miss: unknown, expired: unknown): string {
  const h = asNumber(hit);
  return pct(h, h + asNumber(miss) + asNumber(expired));
}
