// The Cloud tab: the runner's cloud sessions with their summary, inspected
// (with the session's changes), stopped, resumed and deleted through the
// core's authenticated runner requests, on the runner the core's runs use.
// One refresh and one change at a time; a detail answer for a session no
// longer chosen is dropped.
import { loadChangesPanel } from "../cloud/changes";
import { bridgeRunnerJson, type RunnerJson } from "../cloud/runner-json";
import { finishedCloudSessionCount, loadCloudSessionDetail } from "../cloud/session-detail";
import { app } from "../setup/state";
import { button, el, errorText, flashCopied, invoke, showModal } from "../setup/ui";

export const CLOUD_DASHBOARD_POLL_MS = 8000;
export const CLOUD_SESSION_STALE_MS = 600_000;
export const CLOUD_ACTIVE_STATUSES = ["queued", "running", "awaiting_approval", "cancellation_pending"];
export const CLOUD_ATTENTION_STATUSES = ["failed", "awaiting_credits", "cancellation_pending"];
const LIST_SIZE = 200;
const SPINNING = ["running", "queued", "syncing", "applying", "cancellation_pending"];

export interface CloudSessionSummary {
  id: string;
  status?: string;
  title?: string;
  workspaceName?: string;
  repo?: string;
  prompt?: string;
  mode?: string;
  modelId?: string;
  billing?: string;
  turns?: number;
  updatedAt?: number;
  createdAt?: number;
}

// The session detail the dashboard shows (the runner's session state).
interface SessionDetail {
  status?: string;
  config?: { workspaceName?: string };
  modelId?: string;
  model?: string;
  billing?: string;
  turns?: number;
  pendingApproval?: { name?: string; arguments?: unknown } | null;
  error?: string | null;
  finalMessage?: string | null;
  messages?: { role?: string; content?: unknown; name?: string }[];
}

// Whether the core has a runner for its requests: the saved one (which the
// page knows after start-up), else whatever the core was given.
async function runnerConfigured(): Promise<boolean> {
  if (app.credential) return true;
  try {
    return (await invoke<{ configured?: boolean }>("connection.current")).configured === true;
  } catch {
    return false;
  }
}

const isActive = (s: CloudSessionSummary): boolean => CLOUD_ACTIVE_STATUSES.includes(s.status ?? "");

export function isStale(s: CloudSessionSummary, now: number): boolean {
  return isActive(s) && typeof s.updatedAt === "number" && now - s.updatedAt > CLOUD_SESSION_STALE_MS;
}

export function summarize(sessions: CloudSessionSummary[], now: number): { active: number; attention: number; finishedToday: number } {
  let active = 0;
  let attention = 0;
  for (const s of sessions) {
    if (isActive(s)) active++;
    if (CLOUD_ATTENTION_STATUSES.includes(s.status ?? "") || isStale(s, now)) attention++;
  }
  return { active, attention, finishedToday: finishedCloudSessionCount(sessions, now) };
}

function relativeTime(ms: number | undefined, now: number): string {
  if (typeof ms !== "number") return "—";
  const minutes = Math.floor(Math.max(0, now - ms) / 60000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

const billingLabel = (billing: string): string => (billing === "ai-gateway" ? "AI Gateway" : "Workers AI");

export function sessionTitle(s: CloudSessionSummary): string {
  return s.title || s.workspaceName || s.repo || s.prompt || s.id;
}

export function sessionMeta(s: CloudSessionSummary, now: number): string {
  const parts: string[] = [];
  if (s.mode === "workspace") parts.push(s.workspaceName || s.repo || "Workspace");
  else if (s.repo) parts.push(s.repo);
  if (s.modelId) parts.push(s.modelId);
  if (s.billing) parts.push(billingLabel(s.billing));
  const turns = s.turns ?? 0;
  parts.push(`${turns} turn${turns === 1 ? "" : "s"}`);
  parts.push(`updated ${relativeTime(s.updatedAt, now)}`);
  parts.push((s.status ?? "unknown").replace(/_/g, " "));
  return parts.join(" · ");
}

function statusIcon(status: string): HTMLElement {
  if (SPINNING.includes(status)) return el("span", { class: "status-icon spinning", "aria-label": status });
  if (status === "done") return el("span", { class: "status-icon done", "aria-label": status }, "✓");
  if (status === "failed") return el("span", { class: "status-icon failed", "aria-label": status }, "✕");
  if (status === "awaiting_credits" || status === "awaiting_approval") return el("span", { class: "status-icon paused", "aria-label": status }, "❚❚");
  return el("span", { class: "status-icon idle", "aria-label": status });
}

export class CloudDashboard {
  readonly element: HTMLElement;
  private readonly statusLine = el("p", { class: "dashboard-status", role: "status" });
  private readonly summary = el("div", { class: "dashboard-summary" });
  private readonly list = el("ul", { class: "dashboard-list" });
  private readonly detail = el("div", { class: "dashboard-detail" });
  private sessions: CloudSessionSummary[] = [];
  private total = 0;
  private painted = false;
  private refreshing = false;
  private changing: string | null = null;
  private detailRequest = 0;
  private inspected: string | null = null;
  private poll: number | null = null;
  private configured = false;

  constructor(private readonly runnerJson: RunnerJson = bridgeRunnerJson()) {
    const refresh = button("Refresh", "secondary dashboard-refresh");
    refresh.addEventListener("click", () => void this.refresh({ silent: this.sessions.length > 0 }));
    this.detail.hidden = true;
    this.element = el(
      "div",
      { class: "cloud-dashboard" },
      el("div", { class: "dashboard-head" }, el("h3", {}, "Cloud sessions"), refresh),
      this.summary,
      this.statusLine,
      this.list,
      this.detail,
    );
  }

  startPolling(): void {
    this.stopPolling();
    this.poll = window.setInterval(() => void this.refresh({ silent: true }), CLOUD_DASHBOARD_POLL_MS);
  }

  stopPolling(): void {
    if (this.poll !== null) window.clearInterval(this.poll);
    this.poll = null;
  }

  get polling(): boolean {
    return this.poll !== null;
  }

  hasSessions(): boolean {
    return this.sessions.length > 0;
  }

  private setStatus(text: string, tone: "" | "error" = ""): void {
    this.statusLine.textContent = text;
    this.statusLine.className = `dashboard-status${tone ? ` ${tone}` : ""}`;
  }

  async refresh({ silent = false }: { silent?: boolean } = {}): Promise<void> {
    if (this.refreshing) return;
    this.refreshing = true;
    try {
      this.configured = await runnerConfigured();
      if (!this.configured) {
        this.sessions = [];
        this.total = 0;
        this.paint(false);
        this.setStatus("Cloud deployment is not configured.", "error");
        return;
      }
      if (!silent) {
        this.setStatus("Loading cloud sessions…");
        if (!this.sessions.length) this.list.replaceChildren(el("li", { class: "muted dashboard-empty" }, "Loading cloud sessions…"));
      }
      const answer = await this.runnerJson(`/api/sessions?limit=${LIST_SIZE}`);
      const before = this.sessions.find((s) => s.id === this.inspected)?.status;
      this.sessions = Array.isArray(answer["sessions"]) ? (answer["sessions"] as CloudSessionSummary[]) : [];
      const total = answer["total"];
      this.total = typeof total === "number" && Number.isFinite(total) ? total : this.sessions.length;
      this.setStatus(answer["hasMore"] === true ? `Showing the first ${LIST_SIZE} sessions.` : "");
      this.paint(!this.painted);
      this.painted = true;
      // The open detail follows its session's status (a resumed session
      // that finishes, a run that fails meanwhile).
      const inspected = this.inspected && this.sessions.find((s) => s.id === this.inspected);
      if (inspected && before !== undefined && inspected.status !== before && !this.changing) void this.inspect(inspected.id, { quiet: true });
    } catch (error) {
      this.setStatus(errorText(error), "error");
    } finally {
      this.refreshing = false;
    }
  }

  private paint(animate: boolean): void {
    const now = Date.now();
    const { active, attention, finishedToday } = summarize(this.sessions, now);
    const stat = (label: string, value: number, warn = false): HTMLElement =>
      el("div", { class: `dashboard-stat${warn ? " warning" : ""}` }, el("strong", {}, String(value)), el("span", {}, label));
    this.summary.replaceChildren(stat("Active", active), stat("Needs attention", attention, attention > 0), stat("Finished today", finishedToday));
    this.summary.dataset.total = String(this.total);
    if (!this.sessions.length) {
      const text = this.configured ? "No cloud runs yet. Switch a chat to Cloudflare to start one." : "Finish setup before using cloud runs.";
      this.list.replaceChildren(el("li", { class: "muted dashboard-empty" }, text));
      return;
    }
    this.list.replaceChildren(
      ...this.sessions.map((s, i) => {
        const row = this.row(s, now);
        if (animate) {
          row.classList.add("entering");
          row.style.animationDelay = `${Math.min(i, 6) * 80}ms`;
        }
        return row;
      }),
    );
  }

  private row(s: CloudSessionSummary, now: number): HTMLElement {
    const status = s.status ?? "";
    const stale = isStale(s, now);
    const meta = el("div", { class: "session-meta muted" }, sessionMeta(s, now));
    if (stale) meta.append(el("span", { class: "session-stale", title: "No recent progress" }, " · stale"));
    const actions = el("div", { class: "session-actions" });
    const add = (label: string, run: () => void): void => {
      const b = button(label, "secondary small");
      b.disabled = this.changing === s.id;
      b.addEventListener("click", run);
      actions.append(b);
    };
    add("Inspect", () => void this.inspect(s.id));
    if (isActive(s) || status === "awaiting_credits") add("Stop", () => void this.change(s.id, "stop"));
    if (status === "failed" || status === "awaiting_credits") add("Resume", () => void this.change(s.id, "resume"));
    add("Delete", () => void this.change(s.id, "delete"));
    return el(
      "li",
      { class: "session-row", "data-session": s.id, "data-status": status },
      statusIcon(status),
      el("div", { class: "session-text" }, el("div", { class: "session-title" }, sessionTitle(s)), meta),
      actions,
    );
  }

  // `quiet` keeps the detail shown until the new one is read.
  async inspect(id: string, { quiet = false }: { quiet?: boolean } = {}): Promise<void> {
    const request = ++this.detailRequest;
    this.inspected = id;
    this.detail.hidden = false;
    if (!quiet) this.detail.replaceChildren(el("p", { class: "muted" }, "Loading session details…"));
    const loaded = await loadCloudSessionDetail({ id, runnerJson: this.runnerJson, isCurrent: () => request === this.detailRequest });
    if (loaded) this.paintDetail(id, loaded.detail as SessionDetail, request);
  }

  closeDetail(): void {
    this.detailRequest++;
    this.inspected = null;
    this.detail.hidden = true;
    this.detail.replaceChildren();
  }

  private paintDetail(id: string, d: SessionDetail, request: number): void {
    const close = button("Close", "secondary small detail-close");
    close.addEventListener("click", () => this.closeDetail());
    const summary = this.sessions.find((s) => s.id === id);
    const head = el("div", { class: "detail-head" }, el("h4", {}, summary ? sessionTitle(summary) : id), close);
    // A detail without a status is the read's failure.
    if (d.status === undefined) {
      this.detail.replaceChildren(head, el("p", { class: "dashboard-status error" }, d.error || "The session could not be read."));
      return;
    }
    const parts: Node[] = [head];
    const fact = (label: string, value: unknown): HTMLElement =>
      el("div", { class: "detail-fact" }, el("dt", {}, label), el("dd", {}, value === undefined || value === null || value === "" ? "—" : String(value)));
    parts.push(
      el(
        "dl",
        { class: "detail-facts" },
        fact("Status", d.status),
        fact("Session", id),
        fact("Workspace", d.config?.workspaceName),
        fact("Model", d.modelId || d.model),
        fact("Billing", d.billing && billingLabel(d.billing)),
        fact("Turns", d.turns),
      ),
    );
    const actions = el("div", { class: "detail-actions" });
    const changes = el("div", { class: "dashboard-changes" });
    changes.hidden = true;
    const add = (label: string, run: () => void): HTMLButtonElement => {
      const b = button(label, "secondary small");
      b.addEventListener("click", run);
      actions.append(b);
      return b;
    };
    const changesButton = add("Changes", () => {
      changes.hidden = !changes.hidden;
      changesButton.textContent = changes.hidden ? "Changes" : "Hide changes";
      if (changes.hidden) return void changes.replaceChildren();
      void loadChangesPanel(changes, {
        runnerJson: this.runnerJson,
        sessionId: id,
        confirm: (message) => showModal({ title: "Revert workspace?", message, confirmText: "Revert" }),
        isCurrent: () => request === this.detailRequest && !changes.hidden,
      });
    });
    add("Stop session", () => void this.change(id, "stop"));
    add("Resume", () => void this.change(id, "resume"));
    add("Delete", () => void this.change(id, "delete"));
    const copy = add("Copy debug JSON", () => void flashCopied(copy, JSON.stringify(d, null, 2)));
    parts.push(actions, changes);
    if (d.pendingApproval) {
      const args = typeof d.pendingApproval.arguments === "string" ? d.pendingApproval.arguments : JSON.stringify(d.pendingApproval.arguments ?? {});
      parts.push(el("pre", { class: "detail-approval" }, `Pending approval: ${d.pendingApproval.name ?? ""}\n${args}`));
    }
    const outcome = d.error || d.finalMessage;
    if (outcome) parts.push(el("p", { class: d.error ? "dashboard-status error detail-error" : "detail-final" }, outcome));
    const messages = (d.messages ?? []).slice(-10);
    if (messages.length) {
      parts.push(
        el(
          "ol",
          { class: "detail-messages" },
          ...messages.map((m) => {
            const text = typeof m.content === "string" && m.content ? m.content : m.name ?? "";
            return el("li", {}, `${m.role ?? "?"}: ${text.slice(0, 700)}`);
          }),
        ),
      );
    }
    this.detail.replaceChildren(...parts);
  }

  async change(id: string, action: "stop" | "resume" | "delete"): Promise<void> {
    if (this.changing) return;
    if (action === "delete") {
      const confirmed = await showModal({
        title: "Delete cloud session?",
        message: "This removes the cloud session object but does not delete synced workspace files. Stop it first if it is still running.",
        confirmText: "Delete",
        danger: true,
      });
      if (!confirmed || this.changing) return;
    }
    this.changing = id;
    this.paint(false);
    const path = `/api/sessions/${encodeURIComponent(id)}`;
    try {
      if (action === "stop") {
        await this.runnerJson(`${path}/cancel`, { method: "POST", body: {} });
        await updateChats(id, (cloud) => ({ ...cloud, status: "cancellation_pending" }));
      } else if (action === "resume") {
        await this.runnerJson(`${path}/resume`, { method: "POST", body: { provider: "workers-ai" } });
        await updateChats(id, (cloud) => ({ ...cloud, status: "running" }));
      } else {
        await this.runnerJson(path, { method: "DELETE" });
        await updateChats(id, (cloud) => {
          const next: Record<string, unknown> = { ...cloud, status: "cancelled" };
          delete next.sessionId;
          return next;
        });
      }
    } catch (error) {
      this.changing = null;
      this.paint(false);
      this.setStatus(errorText(error), "error");
      return;
    }
    this.changing = null;
    await this.refresh({ silent: true });
    if (action === "delete") {
      if (this.inspected === id) this.closeDetail();
    } else if (this.inspected === id) {
      await this.inspect(id);
    }
  }
}

interface StoredChat {
  id: string;
  cloud?: Record<string, unknown> | null;
}

// Every chat whose cloud record names the session gets `update` of it.
async function updateChats(sessionId: string, update: (cloud: Record<string, unknown>) => Record<string, unknown>): Promise<void> {
  const chats = await invoke<StoredChat[]>("chat-store.loadChats");
  for (const chat of chats) {
    if (!chat.cloud || chat.cloud.sessionId !== sessionId) continue;
    await invoke("chat-store.setChatCloud", { id: chat.id, cloud: update(chat.cloud) });
  }
}
