// What the cloud dashboard reads of sessions: one session's detail, and how
// many finished today.
import type { RunnerJson } from "./runner-json";

export interface CloudSessionDetail {
  id: string;
  // The runner's session state, or {error, id} when it could not be read.
  detail: Record<string, unknown>;
}

// Null when the user moved to another session meanwhile.
export async function loadCloudSessionDetail(options: {
  id: string;
  runnerJson: RunnerJson;
  isCurrent: () => boolean;
}): Promise<CloudSessionDetail | null> {
  const { id, runnerJson, isCurrent } = options;
  let detail: Record<string, unknown>;
  try {
    detail = await runnerJson(`/api/sessions/${encodeURIComponent(id)}`);
  } catch (error) {
    detail = { error: error instanceof Error ? error.message : String(error), id };
  }
  return isCurrent() ? { id, detail } : null;
}

// Sessions "done" or "cancelled" whose last update is at or after local
// midnight of `now`'s day.
export function finishedCloudSessionCount(sessions: readonly { status?: unknown; updatedAt?: unknown }[], now: number): number {
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  const since = midnight.getTime();
  return sessions.filter(
    (s) =>
      (s.status === "done" || s.status === "cancelled") && typeof s.updatedAt === "number" && s.updatedAt >= since,
  ).length;
}
