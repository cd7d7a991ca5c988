// Shared steps of the tests that run the agent from the real page: sending
// a prompt, waiting for the run's end, and reading the transcript and the
// current chat back.

export async function send(page, prompt) {
  await page.fill("#prompt", prompt);
  await page.click("#send");
}

// The composer is ready again and no indicator is left.
export const runEnded = (page) =>
  page.waitForFunction(() => document.getElementById("send").textContent === "Run (Ctrl+↵)" && !document.querySelector(".thinking"));

// The transcript as "class: text" rows (cards and the indicator included);
// a summary as its summary line, a transfer row as its parts.
export const rows = (page) =>
  page.$$eval("#transcript > *", (els) =>
    els.map((el) => {
      if (el.matches("details")) return `summary: ${el.querySelector("summary").textContent}`;
      if (el.matches(".transfer")) return `transfer: ${[...el.querySelectorAll("span, .transfer-caption")].map((e) => e.textContent).join(" ")}`;
      return `${el.className}: ${el.innerText.replace(/\s+/g, " ").trim()}`;
    }),
  );

// The chat the core has as current, as stored.
export async function currentChat(page) {
  return page.evaluate(async () => {
    const { invoke } = window.__TAVRINE__;
    const id = await invoke("chat-store.getCurrentChatId");
    return (await invoke("chat-store.loadChats")).find((c) => c.id === id);
  });
}
