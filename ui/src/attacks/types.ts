// The documents of the attack views, as the agent's WAF routes answer them.
import { Bucket } from "../chart";
import { FileStatus, PageInfo } from "../components";
import { Ranged } from "../range";

export type Geo = { country_code?: string; country_name?: string; city?: string; asn?: number; organization?: string; source?: string };
export type Message = {
  message?: string;
  ruleId?: string;
  severity?: string;
  severityLabel?: string;
  severityName?: string;
  category?: string;
  tags?: string[];
  data?: string;
  file?: string;
  line?: number;
  match?: string;
};
export type Card = {
  id: string;
  ts?: string;
  title: string;
  summary: string;
  severity?: string;
  severityLabel?: string;
  category?: string;
  action: string;
  status: number;
  client_ip?: string;
  geoip: Geo;
  method?: string;
  uri?: string;
  ruleIds?: string[];
  messages?: Message[];
  raw: unknown;
};
export type IncidentPage = Ranged & { file: FileStatus; count: number; page: PageInfo; cards: Card[] };
export type AuditEvent = { uri?: string; ruleIds?: string[] };
export type AuditPage = { file: FileStatus; page: PageInfo; events: AuditEvent[] | null };
export type Timeline = Ranged & { file: FileStatus; bucket: string; count: number; items: (Bucket & Record<string, unknown>)[] };
export type Summary = Ranged & {
  file: FileStatus;
  eventsAnalyzed: number;
  detected: number;
  blocked: number;
  blockingNotEffective?: number;
  topRules: { ruleId: string; count: number }[] | null;
  topAttackTypes: { key: string; count: number }[] | null;
  topClientIps: { key: string; count: number }[] | null;
  countries: Record<string, number> | null;
  severities?: Record<string, number> | null;
  attackTypes?: Record<string, number> | null;
};
