// The runner's API as the viewer calls it, and where the password lives.
// The password is kept in session storage only: it leaves with the tab.

const PASSWORD_KEY = "tavrine_password";

let password: string | null = null;
let onUnauthorized: () => void = () => {};

// Moves a copy that older pages left in local storage to session storage.
export function loadPassword(): string | null {
  const old = localStorage.getItem(PASSWORD_KEY);
  if (old !== null) {
    localStorage.removeItem(PASSWORD_KEY);
    if (old && !sessionStorage.getItem(PASSWORD_KEY)) sessionStorage.setItem(PASSWORD_KEY, old);
  }
  password = sessionStorage.getItem(PASSWORD_KEY) || null;
  return password;
}

export function setPassword(value: string): void {
  password = value;
  sessionStorage.setItem(PASSWORD_KEY, value);
  localStorage.removeItem(PASSWORD_KEY);
}

export const currentPassword = (): string | null => password;

export function whenUnauthorized(handler: () => void): void {
  onUnauthorized = handler;
}

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

// Calls "/api" + path with JSON; creations carry a fresh idempotency key.
// A 401 opens the password gate.
export async function api<T = Record<string, unknown>>(path: string, init: { method?: string; body?: unknown } = {}): Promise<T> {
  const method = init.method ?? "GET";
  const headers: Record<string, string> = { "content-type": "application/json" };
  if (password) headers.authorization = `Bearer ${password}`;
  if (method === "POST" && (path === "/sessions" || path === "/workspaces")) headers["idempotency-key"] = crypto.randomUUID();
  const res = await fetch(`/api${path}`, {
    method,
    headers,
    body: init.body === undefined ? null : JSON.stringify(init.body),
  });
  if (res.status === 401) {
    onUnauthorized();
    throw new ApiError("unauthorized", 401);
  }
  let data: unknown = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!res.ok) {
    const error = (data as { error?: unknown } | null)?.error;
    throw new ApiError(typeof error === "string" && error ? error : `HTTP ${res.status}`, res.status);
  }
  return data as T;
}

export const errorText = (err: unknown): string => (err instanceof Error ? err.message : String(err));
