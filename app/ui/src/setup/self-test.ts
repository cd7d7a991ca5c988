// The window's first-launch test: the setup view walked as a person would,
// from the welcome screen through the sign-in (the host's stand-in browser
// answers the consent page) and the deployment to the done screen, then the
// workspace's Settings panel. Each screen is saved in the light and the dark
// theme; the browser credentials stay masked in every screenshot.
import { bridge } from "../bridge";
import { report } from "../self-test";
import { applyTheme } from "../settings/theme";

const { invoke } = bridge();

async function waitFor<T>(what: string, probe: () => T | null | undefined | false, ms = 90000): Promise<T> {
  const until = Date.now() + ms;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}; the page shows: ${document.body.innerText.slice(0, 300)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const text = (selector: string): string => document.querySelector(selector)?.textContent?.trim() ?? "";
const visible = (selector: string): boolean => {
  const found = document.querySelector<HTMLElement>(selector);
  return !!found && found.getClientRects().length > 0;
};
const step = (): string => {
  const view = document.getElementById("setup-view");
  return !view || view.hidden ? "workspace" : (view.dataset.step ?? "");
};

// The same view in the light ("system" while the desktop prefers light)
// and the dark ("orng") theme, without storing either choice.
async function shots(base: string, line: string): Promise<void> {
  for (const [theme, scheme] of [
    ["system", "light"],
    ["orng", "dark"],
  ] as const) {
    applyTheme(theme, { persist: false });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await new Promise((r) => setTimeout(r, 250));
    const name = `window-setup-${base}-${scheme}.png`;
    const shown = document.documentElement.dataset.scheme;
    await invoke("self_test_report", { line: `${line} scheme=${shown} shot=${name}`, done: false, screenshot: name });
  }
}

export async function runSetupSelfTest(): Promise<void> {
  try {
    await waitFor("the welcome screen", () => step() === "welcome" && text("#app-version"), 30000).catch(() => waitFor("the welcome screen", () => step() === "welcome"));
    await shots("welcome", `setup welcome button="${text(".setup-signin")}" waiting=${visible(".setup-waiting") ? "shown" : "hidden"}`);

    document.querySelector<HTMLButtonElement>(".setup-signin")!.click();
    await waitFor("the done screen", () => step() === "done" || (step() === "deploy" && visible(".deploy-retry")) || (step() === "welcome" && text(".setup-screen[data-step=welcome] .setup-error")), 240000);
    if (step() !== "done") throw new Error(`the first launch stopped: ${text(`.setup-screen[data-step=${step()}] .setup-error`)}`);
    const password = text(".credential-password");
    await shots(
      "done",
      `setup done title="${text(".setup-screen[data-step=done] .setup-title")}" url=${text(".credential-url")} password=${/^\*+$/.test(password) ? "masked" : "SHOWN FAIL"} open=${(document.querySelector("details.credentials") as HTMLDetailsElement).open}`,
    );

    document.querySelector<HTMLButtonElement>(".done-start")!.click();
    await waitFor("the workspace", () => step() === "workspace");
    document.dispatchEvent(new CustomEvent("tavrine:open-settings", { detail: { section: "models" } }));
    await waitFor("the Models tab", () => visible(".settings-panel") && document.querySelector(".settings-tab.active")?.textContent === "Models" && document.querySelector(".model-row"));
    await shots("settings-models", `settings tab=Models models=${document.querySelectorAll(".model-row").length}`);

    document.querySelector<HTMLButtonElement>(".settings-tab[data-tab=connections]")!.click();
    await waitFor("the runner health", () => document.querySelectorAll(".runner-health .health-row").length > 1);
    const masked = /^•+$/.test(text(".connection-password"));
    await shots("settings-connections", `settings tab=Connections health=${document.querySelectorAll(".runner-health .health-row").length} password=${masked ? "masked" : "SHOWN FAIL"}`);
  } catch (error) {
    await report(`setup FAIL ${error}`);
  }
  await report("done", true);
}
