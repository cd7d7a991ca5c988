// The push protocol as the browser sees it: served on its own under /gen/
// so that the page and any other client of the runner import one copy.
// Mirrors contracts/push.h.

export const WS_PROTOCOL = "tavrine";
export const WS_BEARER_PREFIX = "bearer.";
export const PUSH_EVENT_TYPES = ["welcome", "message", "status", "delta", "sessions_changed"] as const;

export type PushEventType = (typeof PUSH_EVENT_TYPES)[number];
export interface PushEvent {
  type: PushEventType;
  [field: string]: unknown;
}

// The event, or null when the frame is not JSON, not an object, or its
// `type` is not a known one. Only `type` is checked.
export function parsePushEvent(raw: unknown): PushEvent | null {
  let value = raw;
  if (typeof raw === "string") {
    try {
      value = JSON.parse(raw);
    } catch {
      return null;
    }
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const type = (value as { type?: unknown }).type;
  if (typeof type !== "string" || !(PUSH_EVENT_TYPES as readonly string[]).includes(type)) return null;
  return value as PushEvent;
}

// WS_BEARER_PREFIX and the unpadded base64url of the password's UTF-8 bytes.
export function encodeWsBearerProtocol(password: string): string {
  let binary = "";
  for (const byte of new TextEncoder().encode(password)) binary += String.fromCharCode(byte);
  return WS_BEARER_PREFIX + btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}
