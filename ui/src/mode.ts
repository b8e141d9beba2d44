// The WAF engine mode as the console last learned it. Pages whose documents
// carry the mode report it; the header asks the agent itself only when the
// page on screen has not, so the mode is known on every page without a
// second request where one already tells it.
import { useEffect, useState } from "preact/hooks";
import { getJSON } from "./api";

let mode: string | null = null;
let reportedAt = 0;
const listeners = new Set<() => void>();

export function reportMode(m: string | undefined | null): void {
  if (!m) return;
  reportedAt = Date.now();
  if (m === mode) return;
  mode = m;
  listeners.forEach((l) => l());
}

// The mode, kept fresh: when no page has reported it within graceMs of the
// page appearing (and then within every intervalMs), it is fetched.
export function useWafMode(pageKey: string, intervalMs: number, graceMs = 1500): string | null {
  const [, bump] = useState(0);
  useEffect(() => {
    const l = () => bump((n) => n + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  useEffect(() => {
    let stop = false;
    const check = async () => {
      if (stop || (reportedAt && Date.now() - reportedAt < intervalMs)) return;
      const r = await getJSON<{ mode?: string }>("/api/v1/waf/mode");
      if (!stop && r.ok) reportMode(r.data.mode);
    };
    const first = window.setTimeout(check, graceMs);
    const every = window.setInterval(check, intervalMs);
    return () => {
      stop = true;
      window.clearTimeout(first);
      window.clearInterval(every);
    };
  }, [pageKey, intervalMs]);
  return mode;
}
