// Number, byte, time and ratio formatting for the console.

const groupThousands = (digits: string) => digits.replace(/\B(?=(\d{3})+(?!\d))/g, ",");

// A number as en-US writes it: thousands grouped by commas, at most
// maxFraction decimals, rounded half away from zero on the number's shortest
// decimal form, trailing zeros dropped; the same text as
// toLocaleString("en-US", { maximumFractionDigits }) but made by hand: the
// first call of a locale function loads the locale data, tens of
// milliseconds of every page load. maxFraction: 0 to 6.
export function decimal(n: number, maxFraction = 3): string {
  if (!Number.isFinite(n)) return "–";
  const sign = n < 0 || Object.is(n, -0) ? "-" : "";
  const plain = Math.abs(n).toString();
  if (/e/.test(plain)) {
    // Below 1e-6 rounds to zero; 1e21 and above are whole numbers.
    if (Math.abs(n) < 1) return sign + "0";
    return sign + groupThousands(BigInt(Math.abs(n)).toString());
  }
  let [i, f = ""] = plain.split(".");
  if (f.length > maxFraction) {
    const up = f.charCodeAt(maxFraction) >= 53; // the first dropped digit is 5 or more
    f = f.slice(0, maxFraction);
    if (up) {
      const all = (BigInt(i + f) + 1n).toString().padStart(i.length + f.length, "0");
      i = all.slice(0, all.length - f.length) || "0";
      f = all.slice(all.length - f.length);
    }
  }
  f = f.replace(/0+$/, "");
  return sign + groupThousands(i) + (f ? "." + f : "");
}

export function num(v: unknown): string {
  if (typeof v === "number") return decimal(v);
  if (typeof v === "string" && /^-?\d+(\.\d+)?$/.test(v)) {
    // Counters beyond 2^53 keep their exact digits.
    const [i, f] = v.split(".");
    return groupThousands(i) + (f ? "." + f : "");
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
  return timeOfDay(d);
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

// ModSecurity's names for the raw severity of a rule (0-7); anything else
// has no name.
const modsecNames = ["EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"];
export const severityChoices = modsecNames.map((name, raw) => ({ raw: String(raw), name }));

export function severityName(raw: string | undefined | null): string {
  const t = (raw || "").trim();
  return /^[0-7]$/.test(t) ? modsecNames[Number(t)] : "";
}

const months: Record<string, number> = { Jan: 0, Feb: 1, Mar: 2, Apr: 3, May: 4, Jun: 5, Jul: 6, Aug: 7, Sep: 8, Oct: 9, Nov: 10, Dec: 11 };

// A time from the logs or the API as a Date: RFC 3339 / ISO text, nginx's
// "16/Dec/2026:15:29:02 +0000", ModSecurity's "Wed Dec 16 15:29:02 2026"
// (read as UTC, as the agent's timeline buckets it), or seconds, milliseconds or nanoseconds since
// 1970. Anything else gives null.
export function parseTime(v: unknown): Date | null {
  if (typeof v === "number" || (typeof v === "string" && /^\d{9,20}(\.\d+)?$/.test(v.trim()))) {
    let n = Number(v);
    if (!Number.isFinite(n) || n <= 0) return null;
    if (n > 1e17) n /= 1e6; // nanoseconds
    else if (n > 1e14) n /= 1e3; // microseconds
    else if (n < 1e11) n *= 1e3; // seconds
    return new Date(n);
  }
  if (typeof v !== "string") return null;
  const t = v.trim();
  let m = /^(\d{2})\/(\w{3})\/(\d{4}):(\d{2}):(\d{2}):(\d{2}) ([+-])(\d{2})(\d{2})$/.exec(t);
  if (m && m[2] in months) {
    const off = (m[7] === "-" ? -1 : 1) * (Number(m[8]) * 60 + Number(m[9]));
    return new Date(Date.UTC(+m[3], months[m[2]], +m[1], +m[4], +m[5], +m[6]) - off * 60000);
  }
  m = /^\w{3} (\w{3}) +(\d{1,2}) (\d{2}):(\d{2}):(\d{2}) (\d{4})$/.exec(t);
  if (m && m[1] in months) return new Date(Date.UTC(+m[6], months[m[1]], +m[2], +m[3], +m[4], +m[5]));
  if (/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(t)) {
    const d = new Date(t);
    return Number.isNaN(d.getTime()) ? null : d;
  }
  return null;
}

const pad = (n: number) => String(n).padStart(2, "0");

// One clock everywhere: 24-hour UTC, "2026-12-16 15:29:02"; text that is
// no time stays as it is.
export function when(v: unknown): string {
  const d = v instanceof Date ? v : parseTime(v);
  if (!d) return v === undefined || v === null || v === "" ? "–" : String(v);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${timeOfDay(d)}`;
}

// Only the time of day, UTC, "15:29:02".
export function timeOfDay(v: unknown): string {
  const d = v instanceof Date ? v : parseTime(v);
  return d ? `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}` : "–";
}

// "08:12–09:40 UTC", with the dates when the span crosses midnight.
export function windowRange(first: Date, last: Date): string {
  const hm = (d: Date) => timeOfDay(d).slice(0, 5);
  if (first.toISOString().slice(0, 10) === last.toISOString().slice(0, 10)) return `${hm(first)}–${hm(last)} UTC`;
  return `${when(first).slice(0, 16)} – ${when(last).slice(0, 16)} UTC`;
}
