// `tavrine signin` and `signout` as a user runs them: the consent address
// printed, the browser's redirect answered on the loopback listener, the
// code exchanged at a stand-in token endpoint, the token kept in a
// throw-away Secret Service keyring and found by the core's own commands.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import { listenFake } from "../fake-server.mjs";
import { userEnv, answerConsent, TAVRINE } from "./harness.mjs";

function startTokenEndpoint() {
  const exchanges = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      if (req.method !== "POST" || !req.url.startsWith("/oauth2/token")) {
        res.writeHead(404).end();
        return;
      }
      exchanges.push(new URLSearchParams(body));
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ access_token: "at-1", refresh_token: "rt-1", expires_in: 3600, scope: "ai.read" }));
    });
  });
  return listenFake(server).then((fake) => ({ ...fake, exchanges }));
}

test("signin keeps the token in the keychain for the core; signout removes it", { timeout: 60000 }, async () => {
  const dashboard = await startTokenEndpoint();
  const { env } = userEnv();
  // One D-Bus session with an unlocked keyring for the whole sequence.
  const script = [
    "echo -n e2e | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1",
    `"${TAVRINE}" signin`,
    `echo "signed-in=$("${TAVRINE}" --invoke oauth.isSignedIn '{}')"`,
    `"${TAVRINE}" --invoke gateway-setup.setGatewayId '{"value":"team-gw"}' >/dev/null`,
    `echo "gateway=$("${TAVRINE}" --invoke gateway-setup.currentGatewayId '{}')"`,
    `"${TAVRINE}" signout`,
    `echo "after-signout=$("${TAVRINE}" --invoke oauth.isSignedIn '{}')"`,
    `echo "gateway-after=$("${TAVRINE}" --invoke gateway-setup.currentGatewayId '{}')"`,
  ].join(" && ");
  const child = spawn("dbus-run-session", ["--", "sh", "-c", script], {
    env: { ...env, TAVRINE_CLOUDFLARE_DASHBOARD_BASE: dashboard.url, TAVRINE_OAUTH_CLIENT_ID: "e2e-client" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  let redirected = false;
  child.stderr.on("data", (d) => (err += d));
  child.stdout.on("data", async (d) => {
    out += d;
    const m = out.match(/visit:\n {2}(\S+)/);
    if (!m || redirected) return;
    redirected = true;
    // The browser's part: the consent page sends it back to the listener.
    const consent = new URL(m[1]);
    assert.equal(consent.origin + consent.pathname, `${dashboard.url}/oauth2/auth`);
    assert.equal(consent.searchParams.get("code_challenge_method"), "S256");
    await answerConsent(m[1], "the-code");
  });
  const code = await new Promise((resolve) => child.on("exit", resolve));
  await dashboard.close();
  assert.equal(code, 0, `${out}\n${err}`);
  assert.match(out, /Signed in\. The token is kept in the system keychain\./);
  assert.match(out, /signed-in=true/);
  assert.match(out, /Signed out\./);
  assert.match(out, /after-signout=false/);
  // The gateway choice belongs to the account that signed out.
  assert.match(out, /gateway="team-gw"/);
  assert.match(out, /gateway-after="default"/);
  assert.equal(dashboard.exchanges.length, 1);
  assert.equal(dashboard.exchanges[0].get("code"), "the-code");
  assert.equal(dashboard.exchanges[0].get("client_id"), "e2e-client");
  assert.ok(dashboard.exchanges[0].get("code_verifier"));
  assert.doesNotMatch(out + err, /at-1|rt-1/, "a token was printed");
});
