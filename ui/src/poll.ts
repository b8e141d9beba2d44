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

// GET of one route, again whenever the query, the tick or reload() changes.
// A newer answer replaces the older one; an answer that arrives after a
// newer request started is dropped.
export function useJSON<T>(path: string | null, query?: Query, tick = 0): Loaded<T> {
  const [state, setState] = useState<{ result: Result<T> | null; at: Date | null }>({ result: null, at: null });
  const [loading, setLoading] = useState(false);
  const [nonce, setNonce] = useState(0);
  const seq = useRef(0);
  const queryKey = JSON.stringify(query || {});
  useEffect(() => {
    if (!path) return;
    const mine = ++seq.current;
    const ctl = new AbortController();
    setLoading(true);
    getJSON<T>(path, query, ctl.signal)
      .then((result) => {
        if (mine !== seq.current) return;
        setState({ result, at: new Date() });
        setLoading(false);
      })
      .catch(() => {
        if (mine === seq.current) setLoading(false);
      });
    return () => ctl.abort();
  }, [path, queryKey, tick, nonce]);
  const reload = useCallback(() => setNonce((n) => n + 1), []);
  return { result: state.result, loading, reload, at: state.at };
}
