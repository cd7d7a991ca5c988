// The real page, with its content security policy, shows the current chat's
// stored transcript from the core: bubbles, Markdown answers, and tool-only
// turns merged into summary rows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, useRig } from "./harness.mjs";

const rig = useRig();

const call = (id, name, args = "{}") => ({ id, name, arguments: args });
const MESSAGES = [
  { role: "system", content: "hidden context" },
  { role: "user", content: "Tidy the **repo** <b>now</b>" },
  { role: "assistant", content: "", tool_calls: [call("1", "read_file"), call("2", "read_file")] },
  { role: "tool", tool_call_id: "1", name: "read_file", content: "first" },
  { role: "tool", tool_call_id: "2", name: "read_file", content: "second" },
  { role: "assistant", content: "", tool_calls: [call("3", "write_file", '{"path":"a"}')] },
  { role: "tool", tool_call_id: "3", name: "write_file", content: "ok" },
  { role: "assistant", content: " ", tool_calls: [call("4", "read_file")] },
  { role: "tool", tool_call_id: "4", name: "read_file", content: "third" },
  { role: "assistant", content: "", tool_calls: [call("5", "write_file")] },
  { role: "tool", tool_call_id: "5", name: "write_file", content: "ok" },
  { role: "assistant", content: "", tool_calls: [call("6", "lint")] },
  { role: "tool", tool_call_id: "6", name: "lint", content: "clean" },
  { role: "assistant", content: "Done: `a` is **tidy**.\n\n<script>window.__ran=1</script>" },
  { role: "assistant", content: "", tool_calls: [call("7", "fetch_url")] },
  { role: "tool", tool_call_id: "7", name: "renamed", content: "late result" },
];

test("a stored transcript replays as bubbles and summary rows", async () => {
  const { page, problems } = await openPage(rig.browser, rig.server.url);
  await page.evaluate(async (messages) => {
    const { invoke } = window.__TAVRINE__;
    const draft = { mode: "existing", root: "/tmp/t", rootId: "t", folderName: "t", target: "local" };
    const chat = await invoke("chat-store.createChat", { prompt: "Tidy the repo", draft });
    await invoke("chat-store.setChatMessages", { id: chat.id, messages });
  }, MESSAGES);
  await page.reload();
  await page.waitForSelector("#transcript:not([hidden]) .bubble");
  const rows = await page.$$eval("#transcript > *", (els) =>
    els.map((el) => {
      if (el.matches("details")) {
        const calls = [...el.querySelectorAll(".tool-summary-call")].map(
          (c) => `${c.querySelector(".tool-summary-name").textContent}=${c.querySelector(".tool-summary-result")?.textContent ?? ""}`,
        );
        return `summary: ${el.querySelector("summary").textContent} [${calls.join(" ")}]`;
      }
      return `${el.className}: ${el.querySelector(".bubble-body").innerHTML}`;
    }),
  );
  assert.deepEqual(rows, [
    "bubble user: Tidy the **repo** &lt;b&gt;now&lt;/b&gt;",
    // A result fills the latest open call of its tool.
    "summary: Read 3 files, wrote 2 files, and ran lint 1 time [read_file=second read_file=first write_file=ok read_file=third write_file=ok lint=clean]",
    "bubble assistant: <p>Done: <code>a</code> is <strong>tidy</strong>.</p><p>&lt;script&gt;window.__ran=1&lt;/script&gt;</p>",
    // A result whose tool has no open call is an entry of its own.
    "summary: Fetched 1 URL and ran renamed 1 time [fetch_url= renamed=late result]",
  ]);
  assert.equal(await page.evaluate(() => window.__ran ?? null), null);
  assert.deepEqual(problems, []);
});

test("a chat with only system messages shows no transcript", async () => {
  const { page } = await openPage(rig.browser, rig.server.url);
  await page.evaluate(async () => {
    const { invoke } = window.__TAVRINE__;
    const draft = { mode: "existing", root: "/tmp/u", rootId: "u", folderName: "u", target: "local" };
    const chat = await invoke("chat-store.createChat", { prompt: "x", draft });
    await invoke("chat-store.setChatMessages", { id: chat.id, messages: [{ role: "system", content: "ctx" }] });
  });
  await page.reload();
  await page.waitForFunction(() => document.getElementById("recent").textContent !== "Loading…");
  assert.equal(await page.$eval("#transcript", (el) => el.hidden && el.childElementCount === 0), true);
});

test("a bubble's copy buttons copy its text and Edit puts the prompt back into the composer", async () => {
  const { page, problems } = await openPage(rig.browser, rig.server.url);
  await page.evaluate(async () => {
    const { invoke } = window.__TAVRINE__;
    const draft = { mode: "existing", root: "/tmp/t", rootId: "t", folderName: "t", target: "local" };
    const chat = await invoke("chat-store.createChat", { prompt: "Copy me", draft });
    await invoke("chat-store.setChatMessages", {
      id: chat.id,
      messages: [
        { role: "user", content: "Rename **x** to y" },
        { role: "assistant", content: "Renamed `x`." },
      ],
    });
  });
  await page.reload();
  await page.waitForSelector("#transcript:not([hidden]) .bubble.assistant");
  await page.evaluate(() => {
    window.__copied = [];
    navigator.clipboard.writeText = async (text) => void window.__copied.push(text);
  });
  await page.click('.bubble.user button[title="Copy prompt"]');
  await page.click('.bubble.assistant button[title="Copy assistant output"]');
  await page.waitForFunction(() => window.__copied.length === 2);
  assert.deepEqual(await page.evaluate(() => window.__copied), ["Rename **x** to y", "Renamed `x`."]);
  await page.waitForSelector('.bubble.user button[title="Copy prompt"]:text("✓")');

  await page.click('.bubble.user button[title="Restore this prompt"]');
  assert.equal(await page.inputValue("#prompt"), "Rename **x** to y");
  assert.deepEqual(problems, []);
});
