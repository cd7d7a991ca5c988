// The transcript's Markdown: a small renderer for untrusted text (model
// answers, file contents). It builds DOM nodes itself: every character of
// the input ends up in a text node, and elements come only from the closed
// set made here (p, h1-h6, hr, blockquote, ul, ol, li, table parts, pre,
// code, strong, em, a, and the code block's frame), so no markup of the
// input ever reaches the document. Every scan is linear in the input.

// Inline formatting works on the text with placeholders from the Private
// Use Area standing for what an earlier step produced; the same characters
// in the input are replaced first, so they cannot be forged.
const CODE = "\uE000";
const OPEN = { strong: "\uE001", em: "\uE003", a: "\uE005" } as const;
const CLOSE = { strong: "\uE002", em: "\uE004", a: "\uE006" } as const;
const PLACEHOLDERS = /[\uE000-\uE00F]/g;
const PLACEHOLDER_OR_TEXT = /[\uE000-\uE006]|[^\uE000-\uE006]+/g;

type InlineTag = keyof typeof OPEN;

// Links only to the web and to mail; any other scheme stays text.
const SAFE_URL = /^(?:https?:\/\/|mailto:)/i;
// Labels and addresses stop at brackets and parentheses, which keeps the
// scan linear on inputs such as "[[[[" or "[a](" repeated.
const LINK = /\[([^[\]\n]+)\]\(([^()[\]\s\uE000-\uE00F]+)\)/g;
const CODE_SPAN = /`([^`\n]+)`/g;

// Underscore emphasis only at word boundaries, so snake_case stays intact.
// Placeholders count as boundaries (they stand for tags), and so do the
// characters whose escaped form begins or ends with "&" or ";".
const OPENS_AFTER = /[\s([{>;,.:!?<&"'\uE000-\uE00F]/;
const CLOSES_BEFORE = /[\s)\]}.,;:!?<&>"'\uE000-\uE00F]/;

function opensAfter(s: string, i: number): boolean {
  return i === 0 || OPENS_AFTER.test(s.charAt(i - 1));
}

function closesBefore(s: string, i: number): boolean {
  return i >= s.length || CLOSES_BEFORE.test(s.charAt(i));
}

// Wraps text between pairs of `delim` in `open`/`close`, pairing each
// opener with the nearest closer after at least one character, left to
// right. When the leftmost opener finds no closer, no later one can: stop.
function pairRuns(
  s: string,
  delim: string,
  open: string,
  close: string,
  canOpen: (s: string, i: number) => boolean,
  canClose: (s: string, i: number) => boolean,
): string {
  let out = "";
  let copied = 0;
  let from = 0;
  for (;;) {
    let o = s.indexOf(delim, from);
    while (o !== -1 && !canOpen(s, o)) o = s.indexOf(delim, o + 1);
    if (o === -1) break;
    let c = s.indexOf(delim, o + delim.length + 1);
    while (c !== -1 && !canClose(s, c)) c = s.indexOf(delim, c + 1);
    if (c === -1) break;
    out += s.slice(copied, o) + open + s.slice(o + delim.length, c) + close;
    copied = from = c + delim.length;
  }
  return copied === 0 ? s : out + s.slice(copied);
}

const always = (): boolean => true;
const singleStar = (s: string, i: number): boolean => s.charAt(i - 1) !== "*" && s.charAt(i + 1) !== "*";
const underscoreOpens =
  (len: number) =>
  (s: string, i: number): boolean =>
    opensAfter(s, i) && s.charAt(i + len) !== "_";
const underscoreCloses =
  (len: number) =>
  (s: string, i: number): boolean =>
    closesBefore(s, i + len) && s.charAt(i - 1) !== "_";

interface Frame {
  tag: InlineTag;
  element: HTMLElement;
  href: string;
}

// Appends the inline formatting of `text` to `parent`.
export function appendInline(parent: Node, text: string): void {
  const doc = parent.ownerDocument ?? document;
  const codes: string[] = [];
  const hrefs: string[] = [];
  let s = text.replace(PLACEHOLDERS, "\uFFFD");
  s = s.replace(CODE_SPAN, (_, code: string) => {
    codes.push(code);
    return CODE;
  });
  s = s.replace(LINK, (whole: string, label: string, url: string) => {
    if (!SAFE_URL.test(url)) return whole;
    hrefs.push(url);
    return OPEN.a + label + CLOSE.a;
  });
  s = pairRuns(s, "**", OPEN.strong, CLOSE.strong, always, always);
  s = pairRuns(s, "___", OPEN.strong + OPEN.em, CLOSE.em + CLOSE.strong, underscoreOpens(3), underscoreCloses(3));
  s = pairRuns(s, "__", OPEN.strong, CLOSE.strong, underscoreOpens(2), underscoreCloses(2));
  s = pairRuns(s, "*", OPEN.em, CLOSE.em, singleStar, singleStar);
  s = pairRuns(s, "_", OPEN.em, CLOSE.em, underscoreOpens(1), underscoreCloses(1));

  // Placeholders back to elements. A pair from a later step may cross one
  // from an earlier step ("**a *b** c*"): closing an element that is not
  // innermost closes the ones inside it and reopens them after it.
  const stack: Frame[] = [];
  const top = (): Node => stack.at(-1)?.element ?? parent;
  const openElement = (tag: InlineTag, href: string): void => {
    const element = doc.createElement(tag);
    if (tag === "a") {
      element.setAttribute("href", href);
      element.setAttribute("target", "_blank");
      element.setAttribute("rel", "noopener noreferrer");
    }
    top().appendChild(element);
    stack.push({ tag, element, href });
  };
  let codeIndex = 0;
  let hrefIndex = 0;
  for (const [piece] of s.matchAll(PLACEHOLDER_OR_TEXT)) {
    if (piece === CODE) {
      const code = doc.createElement("code");
      code.textContent = codes[codeIndex++] ?? "";
      top().appendChild(code);
      continue;
    }
    const opened = (Object.keys(OPEN) as InlineTag[]).find((tag) => OPEN[tag] === piece);
    if (opened) {
      openElement(opened, opened === "a" ? (hrefs[hrefIndex++] ?? "") : "");
      continue;
    }
    const closed = (Object.keys(CLOSE) as InlineTag[]).find((tag) => CLOSE[tag] === piece);
    if (closed) {
      const at = stack.map((f) => f.tag).lastIndexOf(closed);
      if (at === -1) continue;
      const reopen = stack.splice(at).slice(1);
      for (const frame of reopen) openElement(frame.tag, frame.href);
      continue;
    }
    top().appendChild(doc.createTextNode(piece));
  }
}

// ---- blocks ----------------------------------------------------------------

const FENCE_OPEN = /^ *`{3,}([A-Za-z0-9_+-]*)\s*$/;
const FENCE_CLOSE = /^ *`{3,}\s*$/;
const RULE = /^\s*(?:-{3,}|\*{3,}|_{3,})\s*$/;
const HEADING = /^(#{1,6}) (.*)$/;
const QUOTE = /^>/;
const BULLET = /^\s*[-*+] (.*)$/;
const NUMBERED = /^\s*\d+[.)] (.*)$/;
const DELIMITER_CELL = /^:?-+:?$/;

function splitRow(line: string): string[] {
  let row = line.trim();
  if (row.startsWith("|")) row = row.slice(1);
  if (row.endsWith("|")) row = row.slice(0, -1);
  return row.split("|").map((cell) => cell.trim());
}

function alignment(cell: string): string {
  const left = cell.startsWith(":");
  const right = cell.endsWith(":");
  if (left && right) return "align-center";
  if (right) return "align-right";
  return "";
}

function element<K extends keyof HTMLElementTagNameMap>(
  doc: Document,
  tag: K,
  className = "",
): HTMLElementTagNameMap[K] {
  const made = doc.createElement(tag);
  if (className) made.className = className;
  return made;
}

const SVG_NS = "http://www.w3.org/2000/svg";

// The copy buttons' icon: two overlapping sheets, drawn in the button's text
// colour (no font on every machine has a copy glyph).
export function copyIcon(doc: Document = document): SVGSVGElement {
  const svg = doc.createElementNS(SVG_NS, "svg");
  svg.setAttribute("class", "copy-icon");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("width", "14");
  svg.setAttribute("height", "14");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", "1.5");
  for (const [x, y] of [[5.5, 5.5], [2.5, 2.5]] as const) {
    const sheet = doc.createElementNS(SVG_NS, "rect");
    sheet.setAttribute("x", String(x));
    sheet.setAttribute("y", String(y));
    sheet.setAttribute("width", "8");
    sheet.setAttribute("height", "8");
    sheet.setAttribute("rx", "1.5");
    svg.append(sheet);
  }
  return svg;
}

function codeBlock(doc: Document, language: string, code: string): HTMLElement {
  const lang = language || "text";
  const block = element(doc, "div", "code-block");
  const head = element(doc, "div", "code-head");
  if (lang.toLowerCase() !== "text") {
    const label = element(doc, "span", "code-lang");
    label.textContent = lang;
    head.append(label);
  }
  const copy = element(doc, "button", "code-copy");
  copy.type = "button";
  copy.title = "Copy code";
  copy.setAttribute("aria-label", "Copy code");
  copy.append(copyIcon(doc));
  head.append(copy);
  const pre = element(doc, "pre");
  const body = element(doc, "code", `lang-${lang}`);
  body.textContent = code;
  pre.append(body);
  block.append(head, pre);
  return block;
}

function table(doc: Document, header: string[], aligns: string[], rows: string[][]): HTMLElement {
  const wrap = element(doc, "div", "table-wrap");
  const t = element(doc, "table");
  const row = (cells: string[], tag: "th" | "td"): HTMLTableRowElement => {
    const tr = element(doc, "tr");
    header.forEach((_, i) => {
      const cell = element(doc, tag, aligns[i] ?? "");
      appendInline(cell, cells[i] ?? "");
      tr.append(cell);
    });
    return tr;
  };
  const head = element(doc, "thead");
  head.append(row(header, "th"));
  t.append(head);
  if (rows.length) {
    const body = element(doc, "tbody");
    for (const cells of rows) body.append(row(cells, "td"));
    t.append(body);
  }
  wrap.append(t);
  return wrap;
}

// Renders untrusted Markdown as DOM nodes (see the top of this file).
export function renderMarkdown(text: string, doc: Document = document): DocumentFragment {
  const out = doc.createDocumentFragment();
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  let paragraph: string[] = [];
  let list: HTMLOListElement | HTMLUListElement | null = null;

  const endParagraph = (): void => {
    if (!paragraph.length) return;
    const p = element(doc, "p");
    appendInline(p, paragraph.join(" "));
    out.append(p);
    paragraph = [];
  };
  const endBlocks = (): void => {
    endParagraph();
    list = null;
  };

  for (let i = 0; i < lines.length; i++) {
    const line = lines[i] ?? "";
    const fence = FENCE_OPEN.exec(line);
    if (fence) {
      endBlocks();
      const code: string[] = [];
      while (++i < lines.length && !FENCE_CLOSE.test(lines[i] ?? "")) code.push(lines[i] ?? "");
      out.append(codeBlock(doc, fence[1] ?? "", code.join("\n")));
      continue;
    }
    if (!line.trim()) {
      endBlocks();
      continue;
    }
    const next = lines[i + 1];
    if (line.includes("|") && next !== undefined && next.includes("|")) {
      const header = splitRow(line);
      const delimiter = splitRow(next);
      if (delimiter.length === header.length && delimiter.every((cell) => DELIMITER_CELL.test(cell))) {
        endBlocks();
        const rows: string[][] = [];
        i += 2;
        while (i < lines.length && (lines[i] ?? "").includes("|") && (lines[i] ?? "").trim()) {
          rows.push(splitRow(lines[i] ?? ""));
          i++;
        }
        i--;
        out.append(table(doc, header, delimiter.map(alignment), rows));
        continue;
      }
    }
    if (RULE.test(line)) {
      endBlocks();
      out.append(element(doc, "hr"));
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      endBlocks();
      const h = element(doc, `h${heading[1]?.length ?? 1}` as "h1");
      appendInline(h, (heading[2] ?? "").trim());
      out.append(h);
      continue;
    }
    if (QUOTE.test(line)) {
      endBlocks();
      const quoted: string[] = [];
      for (; i < lines.length && QUOTE.test(lines[i] ?? ""); i++) quoted.push((lines[i] ?? "").replace(/^> ?/, ""));
      i--;
      const quote = element(doc, "blockquote");
      appendInline(quote, quoted.join(" "));
      out.append(quote);
      continue;
    }
    const bullet = BULLET.exec(line);
    const numbered = bullet ? null : NUMBERED.exec(line);
    const item = bullet ?? numbered;
    if (item) {
      endParagraph();
      const tag = bullet ? "ul" : "ol";
      if (!list || list.tagName.toLowerCase() !== tag) {
        list = element(doc, tag);
        out.append(list);
      }
      const li = element(doc, "li");
      appendInline(li, (item[1] ?? "").trim());
      list.append(li);
      continue;
    }
    list = null;
    paragraph.push(line.trim());
  }
  endParagraph();
  return out;
}

const COPY_FEEDBACK_MS = 1400;
const wired = new WeakSet<EventTarget>();
const copied = new WeakSet<Event>();

async function copyCode(button: HTMLButtonElement): Promise<void> {
  const code = button.closest(".code-block")?.querySelector("pre code")?.textContent ?? "";
  let mark = "✓";
  try {
    await navigator.clipboard.writeText(code);
  } catch {
    mark = "!";
  }
  button.textContent = mark;
  setTimeout(() => button.replaceChildren(copyIcon(button.ownerDocument)), COPY_FEEDBACK_MS);
}

// Wires the copy buttons of the code blocks under `root`: one listener on
// the root serves every button in it, so a long answer's thousands of
// blocks cost nothing to wire (and a root is wired once).
export function hydrateCodeBlocks(root: HTMLElement | Document): void {
  if (wired.has(root)) return;
  wired.add(root);
  root.addEventListener("click", (event) => {
    if (copied.has(event)) return;
    const target = event.target instanceof Element ? event.target : null;
    const button = target?.closest(".code-block .code-copy");
    if (!(button instanceof HTMLButtonElement) || !root.contains(button)) return;
    copied.add(event);
    void copyCode(button);
  });
}
