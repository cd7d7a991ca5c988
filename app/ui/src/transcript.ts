// The chat pane's replay of a stored transcript.
import { buildBubble, buildToolSummaryLine, type ToolCallEntry } from "./dom";
import { hydrateCodeBlocks } from "./markdown";

export interface ToolCall {
  id?: string;
  name: string;
  arguments?: string;
}

export interface ChatMessage {
  role: string;
  content?: string | null;
  name?: string;
  tool_calls?: ToolCall[];
}

// Replaces `pane`'s content with `messages` (system messages are not
// shown). Consecutive tool-only turns merge into one summary row. Answers
// false when nothing is visible, for the caller to show its start screen.
export function renderChatTranscript(pane: HTMLElement, messages: readonly ChatMessage[]): boolean {
  pane.replaceChildren();
  const visible = messages.filter((m) => m.role !== "system");
  if (!visible.length) return false;
  let summary: ToolCallEntry[] = [];
  const flush = (): void => {
    if (summary.length) pane.append(buildToolSummaryLine(summary));
    summary = [];
  };
  for (const message of visible) {
    const text = message.content ?? "";
    if (message.role === "user") {
      flush();
      pane.append(buildBubble("user", "You", text));
    } else if (message.role === "assistant") {
      if (text.trim()) {
        flush();
        pane.append(buildBubble("assistant", "", text, { markdown: true }));
      }
      for (const call of message.tool_calls ?? []) summary.push({ name: call.name, args: call.arguments ?? "", result: null });
    } else if (message.role === "tool") {
      const name = message.name || "tool";
      const open = summary.findLast((entry) => entry.name === name && entry.result === null);
      if (open) open.result = text;
      else summary.push({ name, args: "", result: text });
    }
  }
  flush();
  hydrateCodeBlocks(pane);
  return true;
}
