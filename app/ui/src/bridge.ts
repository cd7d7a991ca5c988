// The page's only way to the desktop core: the bridge the shell installs
// before any page script runs (`invoke` answers a command's JSON result or
// rejects with its error text; `listen` subscribes to pushed events).
export interface Bridge {
  invoke<T = unknown>(command: string, args?: object): Promise<T>;
  listen<T = unknown>(event: string, callback: (payload: T) => void): () => void;
}

// Set by the window only when it runs its scripted self-test.
export interface SelfTestOptions {
  oauthPort: number;
  run: { url: string; password: string } | null;
  // The workspace view driven end to end (with `run` as its runner).
  workspace?: boolean;
  // A first launch through the setup view (against a fake Cloudflare).
  setup?: boolean;
}

declare global {
  interface Window {
    __TAVRINE__: Bridge;
    __TAVRINE_SELF_TEST__?: SelfTestOptions;
    // The runner a run's model calls go to, set by the host that serves the
    // page (the core does not hand the saved runner's password to the page).
    __TAVRINE_RUNNER__?: { url: string; password: string };
  }
}

export function bridge(): Bridge {
  return window.__TAVRINE__;
}

// The desktop facilities the shell offers the page (shell/facilities.h).
export interface MessageOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
}

export interface FileDialogOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: { name: string; extensions: string[] }[];
}

export const shell = {
  // mailto:, tel:, http: and https: only.
  openUrl: (url: string) => bridge().invoke<null>("shell.openUrl", { url }),
  revealItem: (path: string) => bridge().invoke<null>("shell.revealItem", { path }),
  // An existing folder in the installed application of that name; fails
  // with "{application} is not installed" or the launch failure.
  openFolderWith: (application: string, path: string) => bridge().invoke<null>("shell.openFolderWith", { application, path }),
  message: (message: string, options: MessageOptions = {}) =>
    bridge().invoke<null>("shell.dialogMessage", { message, ...options }),
  ask: (message: string, options: MessageOptions = {}) => bridge().invoke<boolean>("shell.dialogAsk", { message, ...options }),
  confirm: (message: string, options: MessageOptions = {}) =>
    bridge().invoke<boolean>("shell.dialogConfirm", { message, ...options }),
  // A path, the paths (multiple) or null when cancelled.
  open: (options: FileDialogOptions = {}) => bridge().invoke<string | string[] | null>("shell.dialogOpen", options),
  save: (options: FileDialogOptions = {}) => bridge().invoke<string | null>("shell.dialogSave", options),
  readClipboardText: () => bridge().invoke<string | null>("shell.clipboardReadText"),
  writeClipboardText: (text: string) => bridge().invoke<null>("shell.clipboardWriteText", { text }),
  appVersion: () => bridge().invoke<string>("shell.appVersion"),
  setFocus: () => bridge().invoke<null>("shell.setFocus"),
  startDragging: () => bridge().invoke<null>("shell.startDragging"),
};
