// What the page holds: only what it shows.
import type { PushSocket } from "./socket";

export type Json = Record<string, any>;

export interface ConfigReport {
  model?: string;
  githubConfigured?: boolean;
  deployConfigured?: boolean;
  byokConfigured?: boolean;
  [field: string]: unknown;
}

export interface OpenSession {
  id: string;
  lastSeq: number; // the highest message sequence number shown
  lastAssistantText: string;
  resultShown: boolean;
  runtime: "session" | "think";
  config: Json;
  status: string;
  socket: PushSocket | null;
  poll: ReturnType<typeof setInterval> | undefined;
  stream: HTMLElement | null; // the streaming bubble
  toolNames: Map<string, string>; // call id -> tool name
  transcriptKey: string; // what a think session's last render showed
}

export const page: {
  selectedId: string | null;
  pendingApprovalId: string | null;
  config: ConfigReport | null;
  gateway: Json | null;
  open: OpenSession | null;
} = { selectedId: null, pendingApprovalId: null, config: null, gateway: null, open: null };
