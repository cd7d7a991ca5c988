// The AI Gateway panel: what the new-session form would bill and where,
// and the selected gateway's settings as the runner reads them.
import { api, errorText } from "./api";
import { $, h } from "./dom";
import { page, type Json } from "./state";

const HEALTH: [string, string][] = [
  ["logs", "Logs"],
  ["auth", "Auth"],
  ["rateLimits", "Rate limits"],
  ["spendLimits", "Spend limits"],
  ["retries", "Retries"],
  ["cache", "Cache"],
  ["zdr", "ZDR"],
];
const LINKS: [string, string][] = [
  ["overview", "Overview"],
  ["logs", "Logs"],
  ["settings", "Settings"],
  ["providerKeys", "Provider keys"],
  ["dynamicRoutes", "Dynamic routes"],
];

const field = (id: string): HTMLInputElement | HTMLSelectElement => $(id) as HTMLInputElement;
export const gatewayId = (): string => field("f-gateway").value.trim() || "default";
const chosenModel = (): string => field("f-model").value.trim() || String(page.config?.model ?? "");

export const billingLabel = (model: string): string =>
  !model || model.startsWith("@cf/") || model.startsWith("workers-ai/@cf/") ? "Workers AI" : "AI Gateway";

let loading = 0;
export async function loadGatewayStatus(): Promise<void> {
  const ticket = ++loading;
  try {
    const status = await api<Json>(`/ai-gateway/status?gatewayId=${encodeURIComponent(gatewayId())}`);
    if (ticket !== loading) return;
    page.gateway = status;
  } catch (err) {
    if (ticket !== loading) return;
    page.gateway = { reason: errorText(err), healthReadable: false };
  }
  renderGateway();
}

export function renderGateway(): void {
  const g = page.gateway ?? {};
  const model = chosenModel();
  const pills = h(
    "div",
    { class: "pills" },
    h("span", { class: "pill" }, `Model: ${model}`),
    h("span", { class: "pill" }, `Billing: ${billingLabel(model)}`),
    h("span", { class: "pill" }, `Routes: ${Number(g.routeCount) || 0}`),
    h("span", { class: "pill" }, `Provider keys: ${Number(g.providerKeyCount) || 0}`),
  );
  const health = g.healthReadable && g.health && typeof g.health === "object"
    ? h("ul", { class: "health" }, ...HEALTH.map(([k, label]) => h("li", null, `${label}: `, h("strong", null, g.health[k] ? "On" : "Off"))))
    : h("ul", { class: "health" }, h("li", null, "Gateway settings: ", h("strong", null, "Unknown")));
  const links = h(
    "div",
    { class: "links" },
    ...LINKS.map(([k, label]) => {
      const href = typeof g.links?.[k] === "string" && /^https:\/\//i.test(g.links[k]) ? g.links[k] : undefined;
      return href ? h("a", { href, target: "_blank", rel: "noopener noreferrer" }, label) : h("span", { class: "muted" }, label);
    }),
  );
  $("gateway-body").replaceChildren(
    h("p", { class: "gateway-summary" }, String(g.reason || `Selected gateway: ${gatewayId()}`)),
    pills,
    health,
    links,
  );
}
