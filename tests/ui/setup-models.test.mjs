// Settings → Models of the real page against the real core and the fake
// Cloudflare, after a first launch deployed the runner: the default model
// chosen and a model starred, both kept across a reload of the page; then
// the AI Gateway section on an account with one gateway and two OpenAI
// keys: the gateway chosen from the list, its source switched on (the
// provider's models appear), a key alias chosen for the runs, the managed
// route created and the recommended settings applied, each only after its
// confirmation and each seen on the fake's account.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launchBrowser, ROOT } from "./harness.mjs";
import { startDesktop, openSetupPage } from "./setup-harness.mjs";
import { startFakeCloudflare } from "../fake-cloudflare/server.mjs";

const ACCOUNT = "7c1d2e3f4a5b60718293a4b5c6d7e8f9";
const GEMMA = "@cf/google/gemma-4-26b-a4b-it";
const QWEN = "@cf/qwen/qwen3-30b-a3b-fp8";
let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const gatewayWrites = (fake) => fake.records.filter((r) => r.path.startsWith("/ai-gateway/")).map((r) => `${r.method} ${r.path.replace(/[0-9a-f-]{36}/g, "ID")}`);
const starOf = (page, id) => page.locator(`.model-row[data-model="${id}"] .model-star`);

async function openModels(page) {
  await page.click("#account-button");
  await page.click(".account-menu .menu-item:has-text('Settings')");
  await page.waitForSelector(".models-tab .model-group");
}

test("the default model and the stars persist, and the AI Gateway is set up from Settings", { timeout: 240000 }, async () => {
  const fake = await startFakeCloudflare();
  fake.addAccount({ id: ACCOUNT, name: "Models Co", subdomain: "models" });
  fake.addGateway(ACCOUNT, {
    id: "main",
    settings: { collect_logs: false, cache_ttl: 0, spend_limits: { enabled: false, rules: [] } },
    providerConfigs: [
      { provider_slug: "openai", alias: "work", default_config: true },
      { provider_slug: "openai", alias: "personal" },
    ],
  });
  const desktop = await startDesktop(fake);
  try {
    let { page, problems } = await openSetupPage(browser, desktop, { viewport: { width: 1000, height: 900 } });
    await page.click(".setup-signin");
    await desktop.finishSignIn(1);
    await page.waitForSelector(".done-start", { state: "visible", timeout: 120000 });
    await page.click(".done-start");
    await openModels(page);

    // The built-in Workers AI group with the new account's stars.
    assert.equal(await page.textContent(".model-group[data-section='Workers AI'] .group-toggle"), "Select all");
    assert.equal(await starOf(page, GEMMA).textContent(), "★");
    assert.equal(await starOf(page, QWEN).getAttribute("title"), "Show in picker");
    assert.equal(await page.textContent(`.model-row[data-model="${QWEN}"] .model-line`), "Qwen — Fast MoE — Workers AI quota");
    assert.equal(await page.getAttribute(`.model-row[data-model="${QWEN}"] .source-tag`, "title"), "Uses included Workers AI quota; account and plan limits still apply");

    // Star Qwen3, make Gemma the default: the default list offers the
    // starred models only.
    await starOf(page, QWEN).click();
    await page.waitForFunction((id) => document.querySelector(`.model-row[data-model="${id}"] .model-star`)?.textContent === "★", QWEN);
    await page.waitForSelector(`.default-model option[value="${QWEN}"]`, { state: "attached" });
    assert.equal(await page.$(`.default-model option[value="@cf/openai/gpt-oss-120b"]`), null);
    await page.selectOption(".default-model", GEMMA);
    await page.selectOption(".default-reasoning", "high");
    await page.waitForFunction(async ([account, id]) => {
      const prefs = await window.__TAVRINE__.invoke("model-prefs.load", { accountId: account, gateway: "default" });
      return prefs.selectedModel === id && prefs.reasoning === "high";
    }, [ACCOUNT, GEMMA]);
    // The composer's model pill follows Settings.
    const pillReads = (name, level) =>
      page.waitForFunction(([n, l]) => document.querySelector(".model-pill-name")?.textContent === n && document.querySelector(".model-pill-reasoning")?.textContent === l, [name, level]);
    await pillReads("Gemma 4 26B", "High");
    await page.fill(".model-search", "nothing like this");
    assert.equal(await page.textContent(".model-empty"), "No models match.");
    await page.fill(".model-search", "");

    // A reload starts the page again: the choices come back from the core.
    await page.reload();
    await page.evaluate(() => window.__TAVRINE_TEST_READY__);
    await page.waitForSelector("#account-button");
    await pillReads("Gemma 4 26B", "High");
    await openModels(page);
    await page.waitForFunction((id) => document.querySelector(".default-model")?.value === id, GEMMA);
    assert.equal(await page.inputValue(".default-reasoning"), "high");
    assert.equal(await starOf(page, QWEN).textContent(), "★");

    // The gateway from the account's list; nothing is written to it yet.
    await page.waitForSelector(".gateway-select option[value=main]", { state: "attached" });
    // The catalog refresh read the "default" gateway, which this account
    // lacks: the read-out error stands in the gateway's line.
    assert.equal(await page.textContent(".gateway-line"), "Gateway 'default' was not found.");
    await page.selectOption(".gateway-select", "main");
    await page.waitForFunction(() => document.querySelector(".gateway-line")?.textContent === "Selected gateway: main");
    // The tab's first catalog read may still be repainting the switches.
    await page.waitForSelector(".models-tab:not([data-busy])");
    await page.check(".source-switch[data-source=ai-gateway]");
    await page.waitForSelector(".model-group[data-section='AI Gateway · OpenAI'] .model-row[data-model='openai/gpt-5-mini']", { timeout: 30000 });
    assert.equal(await page.textContent(".model-row[data-model='openai/gpt-5-mini'] .source-tag"), "Gateway");
    await page.waitForSelector(".alias-select[data-provider=openai]");
    assert.deepEqual(await page.$$eval(".alias-select[data-provider=openai] option", (os) => os.map((o) => o.textContent)), ["personal", "work (default)"]);
    // The read-out counts the gateway's models once their list has loaded.
    await page.waitForFunction(() => !/loading$/.test(document.querySelector(".gateway-facts")?.textContent ?? "loading"));
    assert.equal(await page.textContent(".gateway-facts"), "Provider keys: 2Routes: 0tavrine route: missingModels: " + (await page.$$(".model-group[data-section='AI Gateway · OpenAI'] .model-row")).length);
    assert.deepEqual(gatewayWrites(fake), []);

    // A key alias for the runs: the default one is never sent.
    await page.selectOption(".alias-select[data-provider=openai]", "personal");
    await page.waitForFunction(async () => (await window.__TAVRINE__.invoke("gateway-setup.runGateway", { accountId: "7c1d2e3f4a5b60718293a4b5c6d7e8f9" })).gatewayProviderAliases.openai === "personal");
    await page.selectOption(".alias-select[data-provider=openai]", "work");
    await page.waitForFunction(async () => Object.keys((await window.__TAVRINE__.invoke("gateway-setup.runGateway", { accountId: "7c1d2e3f4a5b60718293a4b5c6d7e8f9" })).gatewayProviderAliases).length === 0);

    // The managed route: asked first; cancelling sends nothing.
    await page.click(".gateway-route");
    assert.equal(await page.textContent(".modal-title"), "Create dynamic/tavrine?");
    assert.match(await page.textContent(".modal-message"), /on gateway 'main' with primary model openai\/\S+ and Workers AI fallback @cf\/zai-org\/glm-4\.7-flash/);
    await page.click(".modal-cancel");
    assert.deepEqual(gatewayWrites(fake), []);
    await page.click(".gateway-route");
    await page.click(".modal-confirm");
    await page.waitForFunction(() => document.querySelector(".catalog-status")?.textContent === "Ready · dynamic/tavrine is in your picker");
    await page.waitForFunction(() => document.querySelector(".gateway-route")?.textContent === "Route current");
    assert.equal(await page.isDisabled(".gateway-route"), true);
    await page.waitForFunction(() => document.querySelector(".default-model")?.value === "dynamic/tavrine");
    const route = [...fake.accounts.get(ACCOUNT).gateways.get("main").routes.values()];
    assert.deepEqual(route.map((r) => r.name), ["tavrine"]);
    assert.deepEqual(gatewayWrites(fake), ["POST /ai-gateway/gateways/main/routes"]);

    // The recommended settings, after their confirmation; the checklist
    // follows.
    assert.equal(await page.textContent(".gateway-health .health-row:has-text('Logs') .health-value"), "Off");
    await page.click(".gateway-settings");
    assert.equal(await page.textContent(".modal-title"), "Apply recommended Gateway settings?");
    await page.click(".modal-confirm");
    await page.waitForFunction(() => document.querySelector(".catalog-status")?.textContent === "Applied recommended Gateway settings");
    await page.waitForFunction(() => document.querySelector(".gateway-health .health-row .health-value")?.textContent === "On");
    const settings = fake.accounts.get(ACCOUNT).gateways.get("main").settings;
    assert.deepEqual([settings.collect_logs, settings.authentication, settings.retry_max_attempts], [true, true, 3]);
    assert.deepEqual(settings.spend_limits.rules.map((r) => r.id), ["tavrine-daily"]);
    assert.deepEqual(gatewayWrites(fake), ["POST /ai-gateway/gateways/main/routes", "PUT /ai-gateway/gateways/main"]);
    await page.locator(".gateway-section").scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(ROOT, "build/ui-settings-models-gateway.png") });
    assert.deepEqual(problems, []);
  } finally {
    await desktop.close();
    await fake.close();
  }
});
