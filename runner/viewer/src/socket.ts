// One push socket that keeps itself open: pings every 30 s, reconnects with
// a doubling delay (capped at 15 s) and reports "up" and "down".
import { encodeWsBearerProtocol, parsePushEvent, WS_PROTOCOL, type PushEvent } from "./contracts";
import { currentPassword } from "./api";

const PING_MS = 30000;
const MAX_BACKOFF_MS = 15000;

export interface PushSocket {
  close(): void;
  isOpen(): boolean;
}

export function socketUrl(path: string): string {
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  return `${scheme}://${location.host}${path}`;
}

// `path` is asked again at every connect, so a reconnect can resume from
// what the page has by then.
export function openPushSocket(
  path: () => string,
  onEvent: (event: PushEvent) => void,
  onState: (state: "up" | "down") => void,
): PushSocket {
  let ws: WebSocket | null = null;
  let attempts = 0;
  let ping: ReturnType<typeof setInterval> | undefined;
  let retry: ReturnType<typeof setTimeout> | undefined;
  let closed = false;

  const connect = (): void => {
    const protocols = [WS_PROTOCOL];
    const pw = currentPassword();
    if (pw) protocols.push(encodeWsBearerProtocol(pw));
    const socket = new WebSocket(socketUrl(path()), protocols);
    ws = socket;
    socket.onopen = () => {
      attempts = 0;
      clearInterval(ping);
      ping = setInterval(() => socket.readyState === WebSocket.OPEN && socket.send("ping"), PING_MS);
      onState("up");
    };
    socket.onmessage = (ev) => {
      if (typeof ev.data !== "string") return;
      const event = parsePushEvent(ev.data);
      if (event) onEvent(event);
    };
    socket.onerror = () => socket.close();
    socket.onclose = () => {
      if (ws !== socket) return;
      clearInterval(ping);
      ws = null;
      if (closed) return;
      onState("down");
      const delay = Math.min(1000 * 2 ** attempts, MAX_BACKOFF_MS);
      attempts++;
      retry = setTimeout(connect, delay);
    };
  };
  connect();
  return {
    close() {
      closed = true;
      clearInterval(ping);
      clearTimeout(retry);
      const socket = ws;
      ws = null;
      socket?.close();
    },
    isOpen: () => ws?.readyState === WebSocket.OPEN,
  };
}
