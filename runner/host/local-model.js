// The local runner's AI binding (a wrapped binding of scripts/local-runner,
// never part of the deployed bundle): Workers AI runs are forwarded to an
// OpenAI-compatible chat-completions server, so the runner's own code runs
// unchanged against a real model.
//
// Inner bindings: MODEL_URL (the server's base address, "/chat/completions"
// is appended), MODEL_API_KEY (optional bearer key), MODEL_NAME (optional:
// the model name sent instead of the one the runner asks for).
//
// A streamed run answers the server's event stream as it arrives; a whole run
// answers its chat-completions JSON. Both forms are what the runner's Workers
// AI provider reads from the real binding. Cancelling the stream or aborting
// the run's signal closes the request to the server.
export const NO_MODEL =
  "no model is configured for the local runner; start it with --model-url URL (an OpenAI-compatible server)";

function modelError(status, text) {
  const err = new Error(`Model request failed (${status}): ${text.slice(0, 500)}`);
  if (status === 402) {
    err.name = "QuotaExhaustedError";
    err.message = `Provider returned ${status}: ${text.slice(0, 300)}`;
  }
  return err;
}

export default function makeLocalModel(env) {
  const base = String(env.MODEL_URL ?? "").replace(/\/+$/, "");
  return {
    async run(model, input, options) {
      if (!base) throw new Error(NO_MODEL);
      const body = { model: env.MODEL_NAME || model, messages: input?.messages ?? [] };
      if (Array.isArray(input?.tools) && input.tools.length) body.tools = input.tools;
      if (input?.stream) body.stream = true;
      if (input?.reasoning_effort) body.reasoning_effort = input.reasoning_effort;
      const headers = { "content-type": "application/json" };
      if (env.MODEL_API_KEY) headers.authorization = `Bearer ${env.MODEL_API_KEY}`;
      let res;
      try {
        res = await fetch(`${base}/chat/completions`, {
          method: "POST",
          headers,
          body: JSON.stringify(body),
          signal: options?.signal,
        });
      } catch (err) {
        if (options?.signal?.aborted) throw err;
        throw new Error(`Model server ${base} is unreachable: ${err?.message ?? err}`);
      }
      if (!res.ok) throw modelError(res.status, await res.text());
      const type = res.headers.get("content-type") ?? "";
      if (input?.stream && res.body && !type.includes("application/json")) return res.body;
      return res.json();
    },
  };
}
