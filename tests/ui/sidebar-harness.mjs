// Shared steps of the sidebar and palette tests: seeding the store through
// the page's bridge, the recording stand-ins of the page server, and
// keyboard-only navigation.

// Every facility call the page server's stand-ins recorded.
export async function facilityCalls(server) {
  return (await fetch(`${server.url}__test/facilities`)).json();
}

// Clears the record and queues the answers of the next dialogs and picks;
// `applications` (when given) are the ones a folder can be opened with.
export async function scriptFacilities(server, answers = [], applications = undefined) {
  await fetch(`${server.url}__test/facilities`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ clear: true, answers, applications }),
  });
}

// The facility calls once there are `count` of them (at most five seconds).
export async function facilityCallsWhen(server, count) {
  let calls = [];
  for (let i = 0; i < 100 && calls.length < count; i++) {
    calls = await facilityCalls(server);
    if (calls.length < count) await new Promise((r) => setTimeout(r, 50));
  }
  return calls;
}

// Makes approved folders in Documents and chats in them through the core:
// `spec` is [{folder: name | null, chats: [{prompt, messages?}]}]. Answers
// {roots: {name: root}, chats: [chat...]} in creation order.
export async function seed(page, spec) {
  return page.evaluate(async (groups) => {
    const { invoke } = window.__TAVRINE__;
    const roots = {};
    const chats = [];
    for (const group of groups) {
      let root = null;
      if (group.folder) root = roots[group.folder] = await invoke("create_session_folder", { name: group.folder });
      for (const c of group.chats) {
        const draft = root
          ? { mode: "existing", root: root.path, rootId: root.id, folderName: root.name, target: "local" }
          : { mode: "scratch", root: null, rootId: null, folderName: null, target: "local" };
        const chat = await invoke("chat-store.createChat", { prompt: c.prompt, draft });
        if (c.messages) await invoke("chat-store.setChatMessages", { id: chat.id, messages: c.messages });
        chats.push(chat);
      }
    }
    return { roots, chats };
  }, spec);
}

export const loadChats = (page) => page.evaluate(() => window.__TAVRINE__.invoke("chat-store.loadChats"));
export const loadProjects = (page) => page.evaluate(() => window.__TAVRINE__.invoke("chat-store.loadProjects"));

// Presses Tab until the focused element matches `selector` (at most 60
// presses); fails the test otherwise.
export async function tabTo(page, selector) {
  for (let i = 0; i < 60; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return;
    await page.keyboard.press("Tab");
  }
  throw new Error(`Tab never reached ${selector}`);
}

// The rail as text rows: "project NAME COUNT [open|closed]", "chat TITLE PILL", "none", "empty", "label".
export function railRows(page) {
  return page.$$eval("#chat-list .project-head, #chat-list .chat-row, #chat-list .rail-none, #chat-list .rail-empty, #chat-list .rail-label", (els) =>
    els.map((el) => {
      if (el.matches(".project-head")) {
        const open = el.querySelector(".project-toggle").getAttribute("aria-expanded") === "true";
        const parts = ["project", el.querySelector(".project-name").textContent, el.querySelector(".project-count").textContent, open ? "open" : "closed"];
        return parts.filter(Boolean).join(" ");
      }
      if (el.matches(".chat-row")) {
        const pill = el.querySelector(".pill")?.textContent ?? "";
        return `chat ${el.querySelector(".chat-title").textContent}${pill ? ` [${pill}]` : ""}${el.matches(".current") ? " *" : ""}`;
      }
      return el.innerText.replace(/\s+/g, " ").trim();
    }),
  );
}

// Waits until the rail has painted the store (its empty state or a row).
export const railPainted = (page) => page.waitForSelector("#chat-list > *", { state: "attached" });
