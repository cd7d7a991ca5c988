// Authenticated JSON calls to the user's runner, made by the core
// (`cloud-workspace.runnerJson`): the page never holds a connection of its
// own, and the core only sends paths under the runner's /api/.
import { bridge } from "../bridge";

export interface RunnerJsonInit {
  method?: string;
  body?: unknown;
}

// Answers the parsed answer (an object; unreadable counts as empty) or
// rejects with the runner's `error` text.
export type RunnerJson = (path: string, init?: RunnerJsonInit) => Promise<Record<string, unknown>>;

export interface RunnerDeployment {
  url: string;
  password: string;
}

// Without a deployment the core uses its own runner (whose password the
// page never sees).
export function bridgeRunnerJson(deployment?: RunnerDeployment): RunnerJson {
  return (path, init = {}) => {
    const args: Record<string, unknown> = { path, method: init.method ?? "GET" };
    if (deployment) args["deployment"] = deployment;
    if (init.body !== undefined) args["body"] = init.body;
    return bridge().invoke<Record<string, unknown>>("cloud-workspace.runnerJson", args);
  };
}
