// A scripted run through the bridge for the window test: a synchronous
// command, argument and allow-list errors, an asynchronous command answered
// while other calls keep being served, and the content security policy.
// Each step is reported through `self_test_report`, which the binary prints.
import { bridge } from "./bridge";

const { invoke } = bridge();

interface Root {
  id: string;
  path: string;
  name: string;
}

export function show(text: string, ok: boolean): void {
  const section = document.getElementById("self-test")!;
  section.hidden = false;
  const li = document.createElement("li");
  li.className = ok ? "ok" : "fail";
  li.textContent = text;
  document.getElementById("self-test-steps")!.append(li);
}

export async function report(line: string, done = false): Promise<void> {
  show(line, !line.includes("FAIL"));
  await invoke("self_test_report", { line, done });
}

async function step(name: string, fn: () => Promise<string>): Promise<void> {
  try {
    await report(`${name} ${await fn()}`);
  } catch (error) {
    await report(`${name} FAIL ${error}`);
  }
}

// The window's script message handler, reachable by any page script.
function rawHandler(): { postMessage(message: unknown): Promise<unknown> } {
  const w = window as unknown as {
    webkit: { messageHandlers: { tavrine: { postMessage(message: unknown): Promise<unknown> } } };
  };
  return w.webkit.messageHandlers.tavrine;
}

async function rejection(promise: Promise<unknown>): Promise<string> {
  try {
    return `resolved ${JSON.stringify(await promise)}`;
  } catch (error) {
    return `rejected ${typeof error} ${error}`;
  }
}

export async function runSelfTest(oauthPort: number, refresh: () => Promise<void>): Promise<void> {
  const violations: string[] = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));

  await step("style", async () => {
    const sheets = [...document.styleSheets].map((s) => `${s.href}:${s.cssRules.length}`).join(",");
    return `${getComputedStyle(document.body).backgroundColor} sheets=${sheets}`;
  });
  await step("sync", async () => `ok ${JSON.stringify(await invoke("recent_sessions", { known: [] }))}`);
  await step("missing-arg", () => rejection(invoke("recent_sessions", { known_list: [] })));
  await step("unknown", () => rejection(invoke("rm_everything", {})));
  await step("raw-unknown", () => rejection(rawHandler().postMessage({ cmd: "rm_everything", args: {} })));

  // The listener answers on a worker; a synchronous call meanwhile is served.
  const pending = invoke("oauth_listen", { port: oauthPort });
  await report(`async-started ${oauthPort}`);
  await step("sync-while-async", async () =>
    `ok ${Array.isArray(await invoke("recent_sessions", { known: [] }))}`);
  await step("async", async () => `ok ${await pending}`);

  // The folder chooser: the binary answers the first dialog with a folder and
  // the second with "cancel".
  await step("pick", async () => {
    const root = await invoke<Root>("pick_workspace_folder");
    const again = await invoke<Root>("workspace_root_for_path", { path: root.path });
    await refresh();
    // Records arrive with their keys in the order the command wrote them.
    const keys = Object.keys(root).join(",");
    const [recent] = await invoke<object[]>("recent_sessions", { known: [] });
    const recentKeys = Object.keys(recent ?? {}).join(",");
    return `ok ${root.name} ${again.id === root.id} ${/^[0-9a-f]{64}$/.test(root.id)} keys=${keys} recent=${recentKeys}`;
  });
  await step("pick-cancel", async () => `ok ${JSON.stringify(await invoke("pick_workspace_folder"))}`);

  await step("csp", async () => {
    let outcome;
    try {
      await fetch(`http://127.0.0.1:${oauthPort}/callback?from=page`);
      outcome = "fetched";
    } catch {
      outcome = "refused";
    }
    await new Promise((r) => setTimeout(r, 50));
    return `${outcome} violations=${violations.join(",")}`;
  });
  await step("events", async () => {
    const seen: number[] = [];
    const all = new Promise<void>((resolve) => {
      const stop = bridge().listen<{ n: number }>("self-test-ping", (payload) => {
        seen.push(payload.n);
        if (seen.length === 3) {
          stop();
          resolve();
        }
      });
    });
    await report("emit-request");
    await all;
    return `ok ${seen.join(",")}`;
  });

  // Leaving the app's own pages is refused (a failure here ends the page and
  // the binary's watchdog reports it).
  await step("navigation", async () => {
    const opened = window.open(`http://127.0.0.1:${oauthPort}/popup`);
    location.href = `http://127.0.0.1:${oauthPort}/away`;
    await new Promise((r) => setTimeout(r, 500));
    return `stayed ${location.href} opened=${opened}`;
  });
  await report("done", true);
}
