// The window's workspace test: the real workspace view driven as a person
// would (keyboard shortcuts, the palette, the folder chip, the composer and
// the approval card), with the native clipboard and a native dialog on the
// way. The binary saves a screenshot of the window at each named step.
import { bridge, shell } from "./bridge";
import type { CommandPalette } from "./palette";
import { report } from "./self-test";
import type { Sidebar } from "./sidebar";

const { invoke } = bridge();

async function waitFor<T>(what: string, probe: () => T | null | undefined | false, ms = 30000): Promise<T> {
  const until = Date.now() + ms;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Brings `selector` into view and lets the page paint before the binary
// reads the screen.
async function shot(name: string, line: string, selector = ""): Promise<void> {
  if (selector) document.querySelector(selector)?.scrollIntoView({ block: "center" });
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await new Promise((r) => setTimeout(r, 250));
  await invoke("self_test_report", { line: `${line} shot=${name}`, done: false, screenshot: name });
}

function key(k: string, ctrl = false, target: EventTarget = document.activeElement ?? document): void {
  target.dispatchEvent(new KeyboardEvent("keydown", { key: k, ctrlKey: ctrl, bubbles: true, cancelable: true }));
}

const text = (selector: string): string => document.querySelector(selector)?.textContent?.trim() ?? "";

export async function runWorkspaceSelfTest(_options: unknown, parts: { palette: CommandPalette; sidebar: Sidebar }): Promise<void> {
  try {
    await waitFor("the empty workspace", () => document.querySelector(".rail-empty") && document.querySelectorAll(".example-chip").length === 4);
    await waitFor("the version", () => text("#app-version"));
    await shot("window-workspace-empty.png", `workspace rail="${text(".rail-empty strong")}" examples=4 version=${text("#app-version")}`);

    await shell.writeClipboardText("copied ✓ from the page");
    await report(`clipboard ${JSON.stringify(await shell.readClipboardText())}`);
    await report(`confirm ${await shell.confirm("Is the dialog shown?", { title: "Self-test" })}`);

    // The palette by keyboard: Ctrl+K, a query, Enter.
    key("k", true);
    const input = await waitFor("the palette", () => document.querySelector<HTMLInputElement>(".palette-input"));
    input.value = "supervised on";
    input.dispatchEvent(new Event("input"));
    await waitFor("the palette's match", () => document.querySelector(".palette-item[aria-selected=true]"));
    await shot("window-palette.png", `palette selected="${text(".palette-item[aria-selected=true] .palette-title")}"`);
    key("Enter", false, input);
    await waitFor("supervised on", () => document.getElementById("mode-supervised")?.getAttribute("aria-pressed") === "true");
    await report(`palette closed=${!parts.palette.isOpen()} supervised=on`);

    document.getElementById("folder-chip")!.click();
    await waitFor("the picked folder", () => document.getElementById("folder-footer")!.hidden);
    const prompt = document.getElementById("prompt") as HTMLTextAreaElement;
    prompt.value = "Create hello.md with a greeting";
    prompt.dispatchEvent(new Event("input"));
    document.getElementById("send")!.click();

    const approve = await waitFor("the approval card", () => document.querySelector<HTMLButtonElement>(".card-approval button"));
    await waitFor("the chat in the rail", () => document.querySelector(".chat-row.current"));
    await shot("window-run-approval.png", `approval title="${text(".card-approval .card-title")}"`, ".card-approval");
    approve.click();
    await waitFor("the streamed answer", () => document.querySelector(".bubble.streaming")?.textContent?.includes("greeting"));
    await shot("window-run-progress.png", `progress send="${text("#send")}"`, ".bubble.streaming");
    await waitFor("the run's end", () => text("#send").startsWith("Run") && !document.querySelector(".thinking"), 60000);
    await parts.sidebar.renderChatList();
    const pill = await waitFor("the chat's pill", () => text(".chat-row.current .pill"));
    await shot("window-run-finished.png", `finished pill=${pill} title="${text(".chat-row.current .chat-title")}"`, "#transcript > :last-child");
  } catch (error) {
    await report(`workspace FAIL ${error}`);
  }
  await report("done", true);
}
