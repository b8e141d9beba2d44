import { useEffect, useRef, useState } from "preact/hooks";
import { setQuery } from "./router";

// A filter form bound to the address: its inputs follow the URL (back and
// forward, clicked values, links from other pages), submitting puts every
// non-empty value in the URL and clears the parameters named in reset
// (the page offset, an open detail), clearing removes them all. It starts
// folded on a narrow screen unless filters are set.
export function useFilterForm(
  keys: readonly string[],
  filters: Partial<Record<string, string>>,
  reset: readonly string[],
  follow: unknown[] = [],
) {
  const form = useRef<HTMLFormElement>(null);
  const [open, setOpen] = useState(() => window.innerWidth > 640 || Object.keys(filters).length > 0);
  const fkey = JSON.stringify(filters);
  useEffect(() => {
    const f = form.current;
    if (!f) return;
    for (const k of keys) {
      const el = f.elements.namedItem(k) as HTMLInputElement | HTMLSelectElement | null;
      if (el) el.value = filters[k] || "";
    }
  }, [fkey, ...follow]);
  const updates = (value: (k: string) => string | null) => {
    const u: Record<string, string | null> = {};
    for (const k of reset) u[k] = null;
    for (const k of keys) u[k] = value(k);
    setQuery(u);
  };
  const submit = (e: Event) => {
    e.preventDefault();
    const f = form.current!;
    updates((k) => ((f.elements.namedItem(k) as HTMLInputElement | null)?.value || "").trim() || null);
  };
  const clear = () => updates(() => null);
  return { form, open, setOpen, submit, clear };
}
