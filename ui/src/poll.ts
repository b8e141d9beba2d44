// Loading a page's documents, again every refresh interval unless paused.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { getJSON, Query, Result } from "./api";

export type Loaded<T> = { result: Result<T> | null; loading: boolean; reload: () => void; at: Date | null };

// The refresh setting shared by every page: an interval in seconds and a
// pause flag, kept in local storage.
type RefreshSetting = { seconds: number; paused: boolean };
const storageKey = "gatewarden.refresh";
export const refreshChoices = [5, 10, 30, 60];

function readSetting(): RefreshSetting {
  try {
    const v = JSON.parse(localStorage.getItem(storageKey) || "{}");
    const seconds = refreshChoices.includes(v.seconds) ? v.seconds : 10;
    return { seconds, paused: v.paused === true };
  } catch {
    return { seconds: 10, paused: false };
  }
}

let setting = readSetting();
const listeners = new Set<() => void>();

export function getRefresh(): RefreshSetting {
  return setting;
}

export function setRefresh(next: Partial<RefreshSetting>): void {
  setting = { ...setting, ...next };
  try {
    localStorage.setItem(storageKey, JSON.stringify(setting));
  } catch {
    /* storage may be off; the setting then lasts for this page only */
  }
  listeners.forEach((l) => l());
}

export function useRefresh(): RefreshSetting {
  const [, bump] = useState(0);
  useEffect(() => {
    const l = () => bump((n) => n + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return setting;
}

// Every document a page polls shares one timer tick, so a page refreshes as
// a whole; "tick" counts the refreshes.
export function useTick(): number {
  const { seconds, paused } = useRefresh();
  const [tick, setTick] = useState(0);
  useEffect(() => {
    if (paused) return;
    const t = window.setInterval(() => {
      if (!document.hidden) setTick((n) => n + 1);
    }, seconds * 1000);
    return () => window.clearInterval(t);
  }, [seconds, paused]);
  return tick;
}

// Documents whose last refresh failed while an older answer is still shown,
// with the failure: the header marks the page stale instead of moving its
// "updated" time.
const failing = new Map<string, string>();
const staleListeners = new Set<() => void>();
function markStale(key: string, why: string | null): void {
  const had = failing.get(key);
  if (why === null) failing.delete(key);
  else failing.set(key, why);
  if (had !== (why ?? undefined)) staleListeners.forEach((l) => l());
}

export function useStale(): string | null {
  const [, bump] = useState(0);
  useEffect(() => {
    const l = () => bump((n) => n + 1);
    staleListeners.add(l);
    return () => void staleListeners.delete(l);
  }, []);
  const first = failing.values().next();
  return first.done ? null : first.value;
}

const requestKey = (path: string | null, query?: Query) => (path || "") + "?" + JSON.stringify(query || {});

// Documents asked for before the first render, as soon as the console
// starts: the first useJSON of the same route and query takes the answer
// instead of asking again. What no page took by the end of the first render
// is dropped (forgetEarly), so a later page never sees an old answer.
const early = new Map<string, Promise<Result<unknown>>>();

export function askEarly(path: string, query?: Query): void {
  early.set(requestKey(path, query), getJSON(path, query));
}

export function forgetEarly(): void {
  early.clear();
}

// GET of one route, again whenever the query, the tick or reload() changes.
// A newer answer replaces the older one; an answer that arrives after a
// newer request started is dropped. A failed refresh keeps the last good
// answer (and its time) on screen, marked stale; only a route that never
// answered shows the failure itself.
export function useJSON<T>(path: string | null, query?: Query, tick = 0): Loaded<T> {
  const [state, setState] = useState<{ result: Result<T> | null; at: Date | null; key?: string }>({ result: null, at: null });
  const [loading, setLoading] = useState(false);
  const [nonce, setNonce] = useState(0);
  const inflight = useRef<{ key: string; ctl: AbortController; nonce: number } | null>(null);
  const queryKey = JSON.stringify(query || {});
  const key = requestKey(path, query);
  useEffect(() => {
    // A refresh while the same request is still on its way waits for it
    // instead of cancelling it: a slow agent still gets its answers shown.
    // reload() asks afresh.
    const running = inflight.current;
    if (running && running.key === key && running.nonce === nonce) return;
    running?.ctl.abort();
    inflight.current = null;
    if (!path) return;
    const ctl = new AbortController();
    const mine = { key, ctl, nonce };
    inflight.current = mine;
    setLoading(true);
    const asked = early.get(key) as Promise<Result<T>> | undefined;
    early.delete(key);
    (asked ?? getJSON<T>(path, query, ctl.signal))
      .then((result) => {
        if (inflight.current !== mine) return;
        inflight.current = null;
        setState((old) => {
          if (!result.ok && old.result && old.result.ok && old.key === key) {
            markStale(key, result.error);
            return old;
          }
          markStale(key, null);
          return { result, at: result.ok ? new Date() : old.at, key };
        });
        setLoading(false);
      })
      .catch(() => {
        if (inflight.current !== mine) return;
        inflight.current = null;
        setLoading(false);
      });
  }, [path, queryKey, tick, nonce]);
  useEffect(
    () => () => {
      inflight.current?.ctl.abort();
      inflight.current = null;
    },
    [],
  );
  useEffect(() => () => markStale(key, null), [key]);
  const reload = useCallback(() => setNonce((n) => n + 1), []);
  return { result: state.result, loading, reload, at: state.at };
}
