// The transcript's Markdown renderer in chromium, on the real page and its
// stylesheet: the output for each construct, and a table of hostile answers
// that must neither run anything nor leave the bubble they render in. The
// page's content security policy is bypassed here so that only the
// renderer stands between the input and the document.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useRig } from "./harness.mjs";

const rig = useRig({ modules: [["markdown.ts", "__markdown"]] });

// The HTML of renderMarkdown(text) for each text.
function render(texts) {
  return rig.page.evaluate((list) => {
    const box = document.createElement("div");
    return list.map((text) => {
      box.replaceChildren(window.__markdown.renderMarkdown(text));
      return box.innerHTML;
    });
  }, texts);
}

const COPY =
  '<button class="code-copy" type="button" title="Copy code" aria-label="Copy code">' +
  '<svg class="copy-icon" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" stroke-width' +
  '="1.5"><rect x="5.5" y="5.5" width="8" height="8" rx="1.5"></rect><rect x="2.5" y="2.5" width="8" height="8" rx="1.5"></rect></svg></button>';
const CASES = [
  ["plain\nlines  joined", "<p>plain lines  joined</p>"],
  ["one\r\n\r\ntwo\rthree", "<p>one</p><p>two three</p>"],
  ["a | b\n---", "<p>a | b</p><hr>"],
  ["# Title *here*\n###### six\n####### seven", "<h1>Title <em>here</em></h1><h6>six</h6><p>####### seven</p>"],
  ["***\n___\n- - -", "<hr><hr><ul><li>- -</li></ul>"],
  ["> quoted\n>more\n\n> again", "<blockquote>quoted more</blockquote><blockquote>again</blockquote>"],
  ["- a\n* b\n1. c\n2) d\ntext\n+ e", "<ul><li>a</li><li>b</li></ul><ol><li>c</li><li>d</li></ol><p>text</p><ul><li>e</li></ul>"],
  ["para\n- item\n\n- next", "<p>para</p><ul><li>item</li></ul><ul><li>next</li></ul>"],
  [
    "| L | R | C |\n|:--|--:|:-:|\n| 1 | 2 |\n| 3 | 4 | 5 | 6 |",
    '<div class="table-wrap"><table><thead><tr><th>L</th><th class="align-right">R</th><th class="align-center">C</th></tr></thead>' +
      '<tbody><tr><td>1</td><td class="align-right">2</td><td class="align-center"></td></tr>' +
      '<tr><td>3</td><td class="align-right">4</td><td class="align-center">5</td></tr></tbody></table></div>',
  ],
  ["a|b\n-|-", '<div class="table-wrap"><table><thead><tr><th>a</th><th>b</th></tr></thead></table></div>'],
  ["a|b\n-|-|-", "<p>a|b -|-|-</p>"],
  [
    "```js\nlet a = 1;\n\n  b\n```\nafter",
    `<div class="code-block"><div class="code-head"><span class="code-lang">js</span>${COPY}</div>` +
      '<pre><code class="lang-js">let a = 1;\n\n  b</code></pre></div><p>after</p>',
  ],
  [
    "  ````TEXT\nx\n",
    `<div class="code-block"><div class="code-head">${COPY}</div><pre><code class="lang-TEXT">x\n</code></pre></div>`,
  ],
  ["```\n**not bold**", `<div class="code-block"><div class="code-head">${COPY}</div><pre><code class="lang-text">**not bold**</code></pre></div>`],
  ["**b** *i* ___bi___ __b2__ _i2_", "<p><strong>b</strong> <em>i</em> <strong><em>bi</em></strong> <strong>b2</strong> <em>i2</em></p>"],
  ["snake_case_name and __init__x and (_ok_).", "<p>snake_case_name and __init__x and (<em>ok</em>).</p>"],
  ["**a *b** c*", "<p><strong>a <em>b</em></strong><em> c</em></p>"],
  ["`**x** <b>` **`y`**", "<p><code>**x** &lt;b&gt;</code> <strong><code>y</code></strong></p>"],
  [
    "[site](HTTPS://e.com/a_b_c?x=1&y=2) [m](mailto:a@b.c) [f](ftp://x) [r](/rel)",
    '<p><a href="HTTPS://e.com/a_b_c?x=1&amp;y=2" target="_blank" rel="noopener noreferrer">site</a> ' +
      '<a href="mailto:a@b.c" target="_blank" rel="noopener noreferrer">m</a> [f](ftp://x) [r](/rel)</p>',
  ],
  ["[**bold** label](http://x)", '<p><a href="http://x" target="_blank" rel="noopener noreferrer"><strong>bold</strong> label</a></p>'],
];

test("each construct renders to its closed set of elements", async () => {
  const html = await render(CASES.map(([text]) => text));
  CASES.forEach(([text, expected], i) => assert.equal(html[i], expected, JSON.stringify(text)));
});

const LONG_WORD = "x".repeat(20000);
const HOSTILE = [
  "<script>window.__ran = 'script'</script>",
  '<img src="x" onerror="window.__ran = \'img\'">',
  "<svg onload=\"window.__ran='svg'\"></svg><iframe src=\"javascript:window.__ran='iframe'\"></iframe>",
  "[click](javascript:window.__ran='link') [c2](JaVaScRiPt:alert(1)) [c3]( javascript:alert(2))",
  "[data](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==) [d2](DATA:text/html,x)",
  '[q](https://e.com/"onmouseover="window.__ran=\'attr\') [q2](http://e.com/\'><img/src=x/onerror=alert(3)>)',
  '<div style="position:fixed;inset:0;width:5000px;background:red">cover</div>',
  "# <script>alert(4)</script>\n> <b onclick=alert(5)>quote</b>\n- <a href=javascript:alert(6)>item</a>",
  "| <img src=x onerror=alert(7)> | b |\n|---|---|\n| <script>alert(8)</script> | `<i>` |",
  "\uE005label\uE006 \uE001strong\uE002 \uE000 `code`",
  "```html\n<script>alert(9)</script>\n<img src=x onerror=alert(10)>",
  "**".repeat(50000) + "*_".repeat(50000) + " _a".repeat(50000),
  "[".repeat(50000) + "[a](".repeat(20000) + "`".repeat(3) + "x",
  ">".repeat(20000) + " deep",
  `${LONG_WORD} ${"[" + LONG_WORD + "](https://e.com/" + LONG_WORD + ")"} \`${LONG_WORD}\``,
  `\`\`\`\n${LONG_WORD}\n\`\`\`\n| ${LONG_WORD} | b |\n|-|-|\n| c | d |\n# ${LONG_WORD}`,
  Array.from({ length: 3000 }, (_, i) => (i % 2 ? `${i}. n` : `- b`)).join("\n"),
];
const ALLOWED_TAGS = new Set(
  "p h1 h2 h3 h4 h5 h6 hr blockquote ul ol li div span button pre code strong em a table thead tbody tr th td".split(" "),
);
const ALLOWED_ATTRIBUTES = new Set(["class", "type", "title", "aria-label", "href", "target", "rel"]);
// What a code block's copy button may hold: exactly the page's own icon.
const COPY_ICON = COPY.slice(COPY.indexOf("<svg"), COPY.indexOf("</button>"));

test("hostile answers run nothing and stay inside their bubble", async () => {
  const results = await rig.page.evaluate(
    ({ inputs, tags, attributes, icon }) => {
      const pane = document.createElement("section");
      pane.className = "transcript";
      pane.style.width = "600px";
      document.body.replaceChildren(pane);
      return inputs.map((text) => {
        const bubble = document.createElement("div");
        bubble.className = "bubble assistant markdown";
        bubble.append(window.__markdown.renderMarkdown(text));
        window.__markdown.hydrateCodeBlocks(bubble);
        pane.replaceChildren(bubble);
        const outer = bubble.getBoundingClientRect();
        const faults = [];
        for (const button of bubble.querySelectorAll("button.code-copy")) {
          if (button.innerHTML !== icon) faults.push(`copy button holds ${button.innerHTML.slice(0, 200)}`);
        }
        for (const el of bubble.querySelectorAll("*")) {
          if (el.parentElement?.closest("button.code-copy")) continue; // the icon, checked whole above
          const tag = el.tagName.toLowerCase();
          if (!tags.includes(tag)) faults.push(`element ${tag}`);
          for (const { name, value } of el.attributes) {
            if (!attributes.includes(name)) faults.push(`attribute ${name} on ${tag}`);
            if (name === "href" && !/^(https?:\/\/|mailto:)/i.test(value)) faults.push(`href ${value}`);
          }
          // Boxes inside a scrolling frame may be wider than the bubble.
          if (el.parentElement?.closest("pre, .table-wrap")) continue;
          const box = el.getBoundingClientRect();
          if (box.left < outer.left - 1 || box.right > outer.right + 1 || box.top < outer.top - 1 || box.bottom > outer.bottom + 1) {
            faults.push(`${tag} outside the bubble: ${JSON.stringify(box)} in ${JSON.stringify(outer)}`);
          }
        }
        if (document.documentElement.scrollWidth > document.documentElement.clientWidth) faults.push("page scrolls sideways");
        if (outer.width > 601) faults.push(`bubble ${outer.width}px wide`);
        return faults;
      });
    },
    { inputs: HOSTILE, tags: [...ALLOWED_TAGS], attributes: [...ALLOWED_ATTRIBUTES], icon: COPY_ICON },
  );
  // Give anything that managed to load a chance to fire before looking.
  await rig.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
  HOSTILE.forEach((text, i) => assert.deepEqual(results[i], [], `case ${i}: ${text.slice(0, 80)}`));
  assert.equal(await rig.page.evaluate(() => window.__ran ?? null), null);
  assert.deepEqual(rig.problems, []);
});

test("a hostile answer's markup shows as its own text", async () => {
  const texts = await rig.page.evaluate((inputs) => {
    const box = document.createElement("div");
    return inputs.map((text) => {
      box.replaceChildren(window.__markdown.renderMarkdown(text));
      return box.textContent;
    });
  }, [HOSTILE[0], HOSTILE[1], HOSTILE[3]]);
  assert.deepEqual(texts, [
    HOSTILE[0],
    HOSTILE[1],
    "[click](javascript:window.__ran='link') [c2](JaVaScRiPt:alert(1)) [c3]( javascript:alert(2))",
  ]);
});

test("a 1 MiB answer renders", async () => {
  const { ms, blocks, chars } = await rig.page.evaluate(() => {
    const unit = "## Step\nSome **bold** and `code` with a [link](https://e.com) and snake_case.\n- item one\n- item two\n\n```js\nconst x = 1;\n```\n| a | b |\n|---|---|\n| 1 | 2 |\n\n";
    const text = unit.repeat(Math.ceil((1 << 20) / unit.length)).slice(0, 1 << 20);
    const bubble = document.createElement("div");
    bubble.className = "bubble assistant markdown";
    document.body.replaceChildren(bubble);
    const start = performance.now();
    const nodes = window.__markdown.renderMarkdown(text);
    const built = performance.now();
    bubble.append(nodes);
    bubble.getBoundingClientRect();
    const ms = { build: built - start, layout: performance.now() - built };
    return { ms, blocks: bubble.childElementCount, chars: bubble.textContent.length };
  });
  console.log(`1 MiB answer: ${blocks} blocks built in ${ms.build.toFixed(0)} ms, laid out in ${ms.layout.toFixed(0)} ms`);
  assert.ok(blocks > 30000, `${blocks} blocks`);
  assert.ok(chars > 500000);
});

test("a code block's copy button copies its own code once, however many of its ancestors are wired", async () => {
  const shown = await rig.page.evaluate(async () => {
    const pane = document.createElement("div");
    document.body.replaceChildren(pane);
    const bubble = document.createElement("div");
    bubble.append(window.__markdown.renderMarkdown("```\nfirst\n```\n\n```js\nsecond\n```"));
    pane.append(bubble);
    const copied = [];
    Object.defineProperty(navigator.clipboard, "writeText", { value: async (text) => copied.push(text), configurable: true });
    for (const root of [bubble, pane, bubble]) window.__markdown.hydrateCodeBlocks(root);
    const buttons = bubble.querySelectorAll(".code-copy");
    buttons[1].click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    return { copied, marks: [...buttons].map((b) => (b.querySelector("svg.copy-icon") ? "icon" : b.textContent)) };
  });
  assert.deepEqual(shown, { copied: ["second"], marks: ["icon", "✓"] });
});
