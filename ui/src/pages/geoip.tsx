import { useEffect, useRef } from "preact/hooks";
import { Badge, errorText, Flag, KV, Loading, Panel, resultError } from "../components";
import { bytes, isObject, when } from "../format";
import { useJSON, useTick } from "../poll";
import { onLinkClick, pageHref, setQuery } from "../router";
import { Column, Table } from "../table";

// buildEpoch / buildDate: the database's build time, when the agent reads it.
type DB = { editionId: string; path: string; valid: boolean; sizeBytes?: number; buildEpoch?: number | string; buildDate?: string };
type GeoStatus = {
  enabled: boolean;
  provider: string;
  available: boolean;
  active: boolean;
  source: string;
  databaseDirectory: string;
  databases: Record<string, DB>;
  errors?: { source: string; message: string }[];
};
type Lookup = {
  ip?: string;
  country_code: string;
  country_name: string;
  city: string;
  region: string;
  latitude: string;
  longitude: string;
  asn: number;
  organization: string;
  source: string;
};

const dbColumns: Column<[string, DB]>[] = [
  { header: "Database", rowHeader: true, cell: ([k]) => k },
  { header: "Edition", cell: ([, d]) => d.editionId },
  { header: "Path", class: "path", cell: ([, d]) => d.path },
  { header: "State", cell: ([, d]) => (d.valid ? <Badge level="ok">valid</Badge> : <Badge level="warning">missing</Badge>) },
  { header: "Size", num: true, cell: ([, d]) => (d.sizeBytes ? bytes(d.sizeBytes) : "–") },
  { header: "Built (UTC)", class: "nowrap", cell: ([, d]) => (d.buildEpoch !== undefined || d.buildDate ? when(d.buildDate || d.buildEpoch) : "not reported") },
];

export function GeoIP(props: { onUpdate: (d: Date | null) => void; query: URLSearchParams }) {
  const tick = useTick();
  const status = useJSON<GeoStatus>("/api/v1/geo/status", undefined, tick);
  const ip = (props.query.get("ip") || "").trim();
  const lookup = useJSON<Lookup>(ip ? "/api/v1/geo/lookup" : null, { ip });
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => props.onUpdate(status.at), [status.at]);
  useEffect(() => {
    if (input.current) input.current.value = ip;
  }, [ip]);
  if (!status.result) return <Loading />;
  const s = status.result.ok ? status.result.data : null;
  const why = resultError(status.result) || (s && !s.enabled ? "GeoIP is switched off (geoip.enabled)" : null);
  const l = lookup.result && lookup.result.ok ? lookup.result.data : null;
  return (
    <div class="grid" id="geoip" data-ready="true">
      <Panel title="Databases" id="geo-status" wide unavailable={why}>
        {s && (
          <>
            <KV
              rows={[
                ["Active", <Flag on={s.active} />],
                ["Source", s.source],
                ["Provider", s.provider],
                ["Directory", <span class="path">{s.databaseDirectory}</span>],
              ]}
            />
            {!s.available && <p class="warn-text">No valid database: lookups answer with the configured fallback values. {errorText(s.errors)}</p>}
            <Table id="geo-dbs" columns={dbColumns} rows={Object.entries(isObject(s.databases) ? s.databases : {})} rowKey={([k]) => k} />
          </>
        )}
      </Panel>
      <Panel title="Address lookup" id="geo-lookup" wide>
        <form
          class="lookup"
          onSubmit={(e) => {
            e.preventDefault();
            setQuery({ ip: (input.current?.value || "").trim() || null });
          }}
        >
          <label>
            <span>IP address</span>
            <input ref={input} name="ip" id="lookup-ip" type="text" defaultValue={ip} placeholder="e.g. 203.0.113.7 or 2001:db8::1" maxLength={64} autoComplete="off" spellcheck={false} required />
          </label>
          <button type="submit" class="primary">
            Look up
          </button>
        </form>
        {ip && !lookup.result && <Loading />}
        {ip && lookup.result && !lookup.result.ok && <p class="bad-text">{lookup.result.error}</p>}
        {l && l.source === "invalid_ip" && (
          <div id="lookup-result">
            <p class="bad-text" id="lookup-error" role="alert">
              Not a valid IP address: {ip}
            </p>
          </div>
        )}
        {l && l.source !== "invalid_ip" && (
          <div id="lookup-result">
            <KV
              rows={[
                ["Address", l.ip],
                ["Country", l.country_code && l.country_code !== "ZZ" ? `${l.country_name} (${l.country_code})` : l.country_name || "unknown"],
                ["City / region", [l.city, l.region].filter((x) => x && x !== "Unknown").join(" / ") || "–"],
                ["Location", l.latitude && l.longitude && !(Number(l.latitude) === 0 && Number(l.longitude) === 0) ? `${l.latitude}, ${l.longitude}` : "–"],
                ["ASN", l.asn ? `AS${l.asn} ${l.organization}` : "–"],
                ["Answered from", l.source],
              ]}
            />
            <p>
              <a id="lookup-events" href={pageHref("attacks", { ip: l.ip || ip })} onClick={onLinkClick}>
                WAF events of {l.ip || ip} →
              </a>
            </p>
          </div>
        )}
      </Panel>
    </div>
  );
}
