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
