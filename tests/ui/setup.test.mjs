// The setup view against the real core and the fake Cloudflare: a first
// launch walked from the welcome screen to a deployed runner and a first
// local run, a restart on a runner that reports an older API schema (the
// update offered, then made through a new sign-in, keeping the password),
// settings that set each Worker secret once, sign-out and sign-in again,
// and nothing secret left in the store, the logs or the page's storage.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, ROOT } from "./harness.mjs";
import { startDesktop, openSetupPage, invoke, payloadWithSchemaSwitch } from "./setup-harness.mjs";
import { startFakeCloudflare } from "../fake-cloudflare/server.mjs";
import { startFakeOpenAI } from "../fake-openai/server.mjs";

const ACCOUNT = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const PASSWORD_KEY = "TAVRINE_PASSWORD";
const SHOTS = path.join(ROOT, "build");
let model;
let browser;
before(async () => {
  model = await startFakeOpenAI();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await model?.close();
});

// A fake Cloudflare of one account, the scripted model behind its AI binding.
async function cloudflare({ name = "Acme Corp.", subdomain = null } = {}) {
  const fake = await startFakeCloudflare({ modelUrl: `${model.url}/v1` });
  fake.addAccount({ id: ACCOUNT, name, subdomain });
  return fake;
}

const visibleStep = (page) => page.$eval("#setup-view", (v) => (v.hidden ? "workspace" : v.dataset.step));
// Waits for a screen (or the workspace); a timeout says what is shown.
async function waitForStep(page, step, timeout = 20000) {
  try {
    await page.waitForFunction((s) => {
      const v = document.getElementById("setup-view");
      return s === "workspace" ? v.hidden : !v.hidden && v.dataset.step === s;
    }, step, { timeout });
  } catch (error) {
    const shown = await page.$eval("#setup-view", (v) => `${v.dataset.step}: ${v.innerText}`).catch(() => "?");
    throw new Error(`${step} never shown; the page shows ${shown}`, { cause: error });
  }
}
const secretPuts = (fake) => fake.records.filter((r) => r.method === "PUT" && r.path.endsWith("/workers/scripts/tavrine/secrets"));

async function signInAndDeploy(page, desktop, { signIns }) {
  await page.click(".setup-signin");
  await desktop.finishSignIn(signIns);
}

test("a first launch deploys the runner and runs locally; an older runner at the next start is updated with the same password", { timeout: 240000 }, async () => {
  const fake = await cloudflare();
  const switched = payloadWithSchemaSwitch(path.join(ROOT, "build/payload/runner"));
  const desktop = await startDesktop(fake, { payloadDir: switched });
  try {
    let { page, problems } = await openSetupPage(browser, desktop);
    await waitForStep(page, "welcome");
    assert.equal(await page.textContent(".setup-tagline"), "Your coding agent. In your Cloudflare account.");
    await page.screenshot({ path: path.join(SHOTS, "ui-setup-welcome.png") });

    // One account without a workers.dev name: the suggestion, then the claim.
    await signInAndDeploy(page, desktop, { signIns: 1 });
    await waitForStep(page, "subdomain");
    assert.equal(await page.inputValue(".subdomain-input"), "acme-corp");
    await page.fill(".subdomain-input", "acme-team");
    assert.equal(await page.textContent(".subdomain-preview"), "acme-team");
    await page.click(".subdomain-form button");
    await waitForStep(page, "done", 120000);

    const log = await page.$$eval(".deploy-log li", (items) => items.map((li) => [li.textContent, li.classList.contains("done")]));
    assert.deepEqual(log.at(-1), ["Tavrine is live ✓", true]);
    assert.ok(log.every(([, done]) => done), JSON.stringify(log));
    const password = fake.secret(ACCOUNT, "tavrine", PASSWORD_KEY);
    assert.match(password, /^[A-Za-z0-9_-]{22}$/);
    assert.equal(await page.textContent(".credential-url"), "tavrine.acme-team.workers.dev");
    assert.equal(await page.$eval(".credentials", (d) => d.open), true);
    assert.equal(await page.textContent(".credential-password"), "*".repeat(22));
    await page.screenshot({ path: path.join(SHOTS, "ui-setup-done.png") });
    await page.click(".credential-toggle");
    assert.equal(await page.textContent(".credential-password"), password);
    assert.equal(await page.textContent(".credential-toggle"), "Hide");

    // The workspace, and a first run on this machine through the new runner.
    await page.click(".done-start");
    await waitForStep(page, "workspace");
    assert.equal(await page.textContent("#account-status"), "● Acme Corp.");
    // The account's chosen model goes with the run.
    await invoke(page, "model-prefs.setDraftModel", { accountId: ACCOUNT, gateway: "default", id: "@cf/google/gemma-4-26b-a4b-it" });
    model.reset();
    model.queue({ kind: "text", text: "Hello from your own runner." });
    await page.click("#new-folder");
    await page.fill("#prompt", "Say hello please");
    await page.click("#send");
    await page.waitForFunction(() => document.getElementById("transcript").innerText.includes("Hello from your own runner."), null, { timeout: 60000 });
    assert.ok(model.requests.length >= 1, "the run never reached the model");
    assert.equal(model.requests[0].body.model, "@cf/google/gemma-4-26b-a4b-it");
    assert.deepEqual(problems, []);
    await page.close();

    // The runner now reports an API schema this desktop no longer supports.
    const secret = await fetch(`${fake.url}/client/v4/accounts/${ACCOUNT}/workers/scripts/tavrine/secrets`, {
      method: "PUT",
      headers: { authorization: "Bearer at-1", "content-type": "application/json" },
      body: JSON.stringify({ name: "TEST_API_SCHEMA", text: "0", type: "secret_text" }),
    });
    assert.equal(secret.status, 200);
    await desktop.stop();
    await desktop.start({ payload: null });
    ({ page, problems } = await openSetupPage(browser, desktop));
    await page.waitForSelector(".modal");
    assert.equal(await page.textContent(".modal-title"), "Update Tavrine Worker");
    assert.match(await page.textContent(".modal-message"), /Worker API schema 0 is older than this desktop supports \(minimum 1\)\. Deploy the latest Tavrine Worker/);
    assert.equal(await visibleStep(page), "welcome");
    await page.click(".modal-confirm");

    // A new sign-in goes straight to the deployment, which updates the Worker.
    const uploads = fake.state()[ACCOUNT].scripts.tavrine.uploads.length;
    await signInAndDeploy(page, desktop, { signIns: 1 });
    await waitForStep(page, "done", 120000);
    assert.equal(fake.state()[ACCOUNT].scripts.tavrine.uploads.length, uploads + 1);
    assert.equal(fake.secret(ACCOUNT, "tavrine", PASSWORD_KEY), password);
    await page.click(".done-start");
    await waitForStep(page, "workspace");
    const check = await invoke(page, "deployment-state.checkRunner", { requireCurrent: true });
    assert.equal(check.ok, true, check.error);
    assert.deepEqual(problems, []);
  } finally {
    await desktop.close();
    await fake.close();
    fs.rmSync(switched, { recursive: true, force: true });
  }
});

test("settings set each Worker secret once, sign-out forgets the runner and a new sign-in deploys again, and no secret is kept outside the keychain", { timeout: 240000 }, async () => {
  const fake = await cloudflare({ name: "Solo Dev", subdomain: "solo" });
  const desktop = await startDesktop(fake);
  const githubToken = "github_pat_settings_0123456789";
  try {
    const { page, problems } = await openSetupPage(browser, desktop, { viewport: { width: 1000, height: 760 } });
    await waitForStep(page, "welcome");
    await signInAndDeploy(page, desktop, { signIns: 1 });
    await waitForStep(page, "done", 120000);
    const password = fake.secret(ACCOUNT, "tavrine", PASSWORD_KEY);
    await page.click(".done-start");
    await waitForStep(page, "workspace");
    const afterDeploy = secretPuts(fake).length;

    // Connections: the GitHub token, then web research with AI Search ids.
    await page.click("#account-button");
    assert.equal(await page.textContent(".menu-head"), "Signed in as Solo Dev");
    assert.equal(await page.textContent(".menu-url"), "tavrine.solo.workers.dev");
    await page.click(".menu-item:has-text('Settings')");
    await page.click(".settings-tab[data-tab=connections]");
    await page.waitForSelector(".health-row.good >> text=R2 ready");
    assert.equal(await page.textContent(".connection-password"), "•".repeat(12));
    await page.click(".github-item");
    await page.waitForSelector(".modal-title >> text=Connect GitHub");
    await page.fill(".modal-input", githubToken);
    await page.click(".modal-confirm");
    await page.waitForFunction(() => !document.querySelector(".modal"));
    await page.waitForFunction(() => localStorage.getItem("tavrine_github_connected") === "1");
    assert.equal(fake.secret(ACCOUNT, "tavrine", "GITHUB_TOKEN"), githubToken);

    await page.click("#account-button");
    await page.click(".menu-item:has-text('Settings')");
    await page.click(".settings-tab[data-tab=connections]");
    assert.equal(await page.textContent(".github-item .badge"), "Configured");
    await page.click(".web-item");
    await page.waitForSelector(".modal-title >> text=Connect indexed search");
    assert.equal(await page.textContent(".web-item .badge"), "Ready");
    await page.fill(".modal-input", " docs,notes ");
    await page.click(".modal-confirm");
    await page.waitForFunction(() => document.querySelector(".web-item .badge")?.textContent === "Indexed");
    assert.equal(fake.secret(ACCOUNT, "tavrine", "AI_SEARCH_INSTANCE_IDS"), "docs,notes");
    assert.equal(secretPuts(fake).length, afterDeploy + 2, JSON.stringify(secretPuts(fake)));

    // Appearance: the theme and the speed read-out, kept by the page.
    await page.click(".settings-tab[data-tab=appearance]");
    await page.screenshot({ path: path.join(SHOTS, "ui-settings-dark.png") });
    await page.selectOption(".theme-select", "system");
    await page.emulateMedia({ colorScheme: "light" });
    await page.check(".stream-rate-switch");
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim()), "#f7f7f5");
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem("tavrine_theme"), localStorage.getItem("tavrine_show_stream_rate")]), ["system", "1"]);
    await page.click(".settings-tab[data-tab=connections]");
    await page.screenshot({ path: path.join(SHOTS, "ui-settings-light.png") });
    await page.keyboard.press("Escape");
    assert.equal(await page.$(".settings-panel"), null);

    // Nothing secret outside the keychain: the store, the core's log, the
    // page's storage.
    const secrets = [password, githubToken, "at-1", "rt-1"];
    const dataDir = path.join(desktop.base, "data");
    const stored = [];
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full);
        else stored.push([full, fs.readFileSync(full).toString("latin1")]);
      }
    };
    walk(dataDir);
    walk(path.join(desktop.base, "config"));
    assert.ok(stored.some(([f]) => f.endsWith("local-storage.sqlite3")), "no store found");
    const pageStorage = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    for (const secret of secrets) {
      for (const [file, text] of stored) assert.ok(!text.includes(secret), `${secret.slice(0, 4)}… in ${file}`);
      assert.ok(!desktop.log.includes(secret), `${secret.slice(0, 4)}… in the core's log`);
      assert.ok(!pageStorage.includes(secret), `${secret.slice(0, 4)}… in the page's storage`);
    }

    // Sign-out: confirmed, then the welcome screen and nothing of the account.
    await page.click("#account-button");
    await page.click(".menu-item:has-text('Sign out')");
    assert.equal(await page.textContent(".modal-title"), "Sign out of Tavrine?");
    await page.click(".modal-cancel");
    assert.equal(await visibleStep(page), "workspace");
    await page.click("#account-button");
    await page.click(".menu-item:has-text('Sign out')");
    await page.click(".modal-confirm");
    await waitForStep(page, "welcome");
    assert.deepEqual(await invoke(page, "deployment-state.restoreDeployment"), { ok: true, credential: null });
    assert.equal(await invoke(page, "oauth.isSignedIn"), false);
    assert.deepEqual(
      await page.evaluate(() => Object.keys(localStorage).filter((k) => /account|github|web_search|ai_search|ai_gateway/.test(k))),
      [],
    );
    assert.equal(fake.secret(ACCOUNT, "tavrine", PASSWORD_KEY), password, "sign-out changed the runner");

    // Signing in again deploys over the same runner with a new password.
    await signInAndDeploy(page, desktop, { signIns: 2 });
    await waitForStep(page, "done", 120000);
    const fresh = fake.secret(ACCOUNT, "tavrine", PASSWORD_KEY);
    assert.notEqual(fresh, password);
    await page.click(".credential-toggle");
    assert.equal(await page.textContent(".credential-password"), fresh);
    assert.deepEqual(problems, []);
  } finally {
    await desktop.close();
    await fake.close();
  }
});
