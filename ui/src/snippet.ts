// Rule-exclusion snippets for the Core Rule Set: when one rule fires on one
// path again and again, the usual fix is to stop that rule (or that rule for
// one argument) on that path only. The snippet is text for the operator to
// review and copy into the exclusion rules that load before the CRS; the
// agent never applies it.

// Rules that only add up or act on the anomaly score: excluding them would
// switch blocking off, so they are never offered.
const scoreRules = new Set(["949110", "959100", "980130", "980140", "980170", "901001"]);

export function excludable(ruleId: string): boolean {
  return /^\d{1,9}$/.test(ruleId) && !scoreRules.has(ruleId);
}

// The path of a request URI (no query string, no fragment).
export function uriPath(uri: string): string {
  const cut = uri.search(/[?#]/);
  const p = cut < 0 ? uri : uri.slice(0, cut);
  return p === "" ? "/" : p;
}

// A path is put into the rule as ModSecurity sees it; characters that could
// end the quoted operator argument or the line are percent-encoded, so the
// snippet stays one well-formed rule whatever the log holds.
export function safePath(path: string): string {
  let out = "";
  for (const ch of path) {
    if (/^[A-Za-z0-9\-._~!$&'()*+,;=:@/%]$/.test(ch)) out += ch;
    else for (const b of new TextEncoder().encode(ch)) out += "%" + b.toString(16).toUpperCase().padStart(2, "0");
  }
  return out.slice(0, 2048);
}

// The target a message names ("... found within ARGS:q: ..."), when it is a
// plain collection with an optional simple key; anything else gives null and
// the snippet removes the whole rule on the path instead.
export function matchedTarget(data: string | undefined, match?: string): string | null {
  const texts = [data || "", match || ""];
  for (const t of texts) {
    const m = /found within ((?:ARGS|ARGS_GET|ARGS_POST|ARGS_NAMES|REQUEST_COOKIES|REQUEST_COOKIES_NAMES|REQUEST_HEADERS|XML|FILES|FILES_NAMES)(?::[A-Za-z0-9_.\-[\]]{1,100})?)(?=: |$)/.exec(t);
    if (m) return m[1];
  }
  return null;
}

// An id in the range the Core Rule Set leaves to local rules (1-99,999),
// derived from the excluded rule so that two snippets rarely collide.
export function localId(ruleId: string): number {
  return 10000 + (Number(ruleId) % 90000);
}

export type SnippetInput = { ruleId: string; path: string; hits: number; target: string | null; message?: string };

export function exclusionSnippet(s: SnippetInput): string {
  const path = safePath(s.path);
  const id = localId(s.ruleId);
  const about = (s.message || "").replace(/[\r\n]+/g, " ").slice(0, 160);
  const lines = [
    `# Rule ${s.ruleId} fired ${s.hits} times on ${path}${about ? " (" + about + ")" : ""}.`,
    "# Review before use: place it with the exclusions loaded before the Core Rule Set,",
    `# make sure id ${id} is free, then run nginx -t and reload.`,
  ];
  if (s.target) {
    lines.push(
      `SecRule REQUEST_FILENAME "@streq ${path}" \\`,
      `    "id:${id},phase:1,pass,t:none,nolog,ctl:ruleRemoveTargetById=${s.ruleId};${s.target}"`,
    );
  } else {
    lines.push(`SecRule REQUEST_FILENAME "@streq ${path}" \\`, `    "id:${id},phase:1,pass,t:none,nolog,ctl:ruleRemoveById=${s.ruleId}"`);
  }
  return lines.join("\n") + "\n";
}
