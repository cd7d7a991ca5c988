/*
 * Runs `tavrine chat` and dispatches signin and signout. runTerminal parses the options, installs
 * the interrupt handler and registers the named folder as a workspace root. It then undoes the
 * last local run, hands cloud chats to runCloudChat, or starts or resumes a local run. Local runs
 * go through runAndFollow: the local run manager pushes events from its thread into an EventQueue,
 * and a poll loop on the queue and the interrupt pipe records each batch in the chat store before
 * rendering it and answering approvals. startRun stores the chat's localRun record before the run
 * starts, and resumeRun reads it back.
 */
#include "app/terminal/terminal.h"

#include <poll.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/chat-store.h"
#include "app/core/chat-utils.h"
#include "app/core/deploy.h"
#include "app/core/deployment-state.h"
#include "app/core/desktop-http.h"
#include "app/core/local-agent-runs.h"
#include "app/core/local-agent.h"
#include "app/core/local-storage.h"
#include "app/core/run-recorder.h"
#include "app/core/runner-compatibility.h"
#include "app/terminal/account.h"
#include "app/terminal/cloud-chat.h"
#include "app/terminal/interrupts.h"
#include "app/terminal/terminal-io.h"
#include "app/terminal/terminal-output.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/random.h"
#include "shell/roots.h"

namespace tavrine::app::terminal {
namespace {

constexpr const char* USAGE =
    "usage: tavrine chat --folder DIR [--supervised | --auto] [--model ID] [--continue] [--runner URL] TASK...\n"
    "       tavrine chat --folder DIR --resume      continue the folder's interrupted run\n"
    "       tavrine chat --folder DIR --undo        put back every file the last run changed\n"
    "       tavrine chat --cloud --folder DIR [--supervised] [--model ID] [--continue] TASK...\n"
    "                                               run in the runner, then bring the changes home\n"
    "       tavrine chat --cloud --folder DIR --resume   follow the folder's cloud run again\n"
    "       tavrine chat --cloud --folder DIR --stop     cancel the folder's cloud run\n"
    "\n"
    "The runner is the one saved by the app's deployment, or --runner URL with its\n"
    "password in TAVRINE_RUNNER_PASSWORD. Ctrl-C stops a run (twice: quit at once);\n"
    "with --cloud it detaches instead, leaving the cloud run going.\n";

struct Options {
  std::string folder;
  std::string prompt;
  std::string approvalPolicy;  // "", "auto" or "supervised"
  std::string model;
  std::string runnerUrl;
  bool resume = false;
  bool undo = false;
  bool continueChat = false;
  bool cloud = false;
  bool stop = false;
};

// Thrown for bad command lines, so runTerminal prints the usage and returns 2; an empty message
// prints the usage alone.
struct UsageError : Error {
  using Error::Error;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  std::vector<std::string> words;
  // Arguments start at index 2, past the program name and the chat word.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and advances i; an option given last with no
    // value throws.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--folder") {
      o.folder = value();
    } else if (a == "--supervised") {
      o.approvalPolicy = "supervised";
    } else if (a == "--auto") {
      o.approvalPolicy = "auto";
    } else if (a == "--model") {
      o.model = value();
    } else if (a == "--runner") {
      o.runnerUrl = value();
    } else if (a == "--resume") {
      o.resume = true;
    } else if (a == "--undo") {
      o.undo = true;
    } else if (a == "--continue") {
      o.continueChat = true;
    } else if (a == "--cloud") {
      o.cloud = true;
    } else if (a == "--stop") {
      o.stop = true;
    } else if (a == "-h" || a == "--help") {
      throw UsageError("");
    } else if (a == "--") {
      // Everything after -- is task text, even words starting with --.
      for (++i; i < argc; ++i) words.emplace_back(argv[i]);
    } else if (a.rfind("--", 0) == 0) {
      throw UsageError("unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  // The remaining words are joined with single spaces: fix the bug gives "fix the bug".
  for (const auto& w : words) o.prompt += (o.prompt.empty() ? "" : " ") + w;
  if (o.folder.empty()) throw UsageError("--folder is required");
  if (o.resume && o.undo) throw UsageError("--resume and --undo cannot be combined");
  if ((o.resume || o.undo) && !o.prompt.empty()) throw UsageError("--resume and --undo take no task");
  if (o.cloud && o.undo) throw UsageError("--undo is for local runs");
  // --stop needs --cloud and allows neither --resume nor a task.
  if (o.stop && (!o.cloud || o.resume || !o.prompt.empty())) throw UsageError("--stop goes with --cloud alone");
  return o;
}

// The runner to talk to: --runner with the password from the environment,
// or the credential the app's deployment saved in the keychain.
RunnerDeployment resolveDeployment(const Options& o) {
  // --runner takes precedence over a saved deployment. A missing TAVRINE_RUNNER_PASSWORD gives an
  // empty password, and the URL is allowed as a runner origin on the shared HTTP client.
  if (!o.runnerUrl.empty()) {
    const char* password = std::getenv("TAVRINE_RUNNER_PASSWORD");
    RunnerDeployment d{o.runnerUrl, password ? password : "", std::nullopt};
    desktopHttpClient().allowRunnerOrigin(d.url);
    return d;
  }
  // The credential the app's deployment saved, validated as the window
  // validates it (its origin registered with the HTTP client).
  std::optional<RunnerCredential> credential =
      restoreDeployment(SCRIPT_NAME, systemRunnerCredentialKeychain(), localStorage());
  if (!credential) {
    throw Error(
        "Cloud deployment is not configured. Deploy a runner from the app, or name one with --runner URL "
        "(password in TAVRINE_RUNNER_PASSWORD).");
  }
  return deploymentFromCredential(credential);
}

const Json& payloadOf(const Json& event) {
  // A static empty object lets the returned reference stay valid for events that have no payload.
  static const Json EMPTY = Json::object();
  auto it = event.find("payload");
  return it != event.end() ? *it : EMPTY;
}

std::string str(const Json& object, const char* key) {
  auto v = jsonString(object, key);
  return v ? *v : std::string();
}

int undoLastRun(Output& out, const shell::WorkspaceRoot& root) {
  auto chat = newestChatForRoot(root.path);
  // Undo needs a localSnapshot object on the folder's newest chat; anything else reports that
  // there is nothing to undo and exits with 0.
  const Json* snapshot = chat && chat->contains("localSnapshot") ? &(*chat)["localSnapshot"] : nullptr;
  if (!snapshot || !snapshot->is_object()) {
    out.info("Nothing to undo in " + root.path + ".");
    return 0;
  }
  OrderedJson restored = restoreLocalRun(str(*snapshot, "rootId"), str(*snapshot, "runId"));
  // The snapshot is set to null after the restore, so a second --undo finds nothing to undo.
  setChatLocalSnapshot(localStorage(), str(*chat, "id"), Json());
  std::size_t count =
      restored.contains("restored") && restored["restored"].is_array() ? restored["restored"].size() : 0;
  out.info("Restored " + std::to_string(count) + (count == 1 ? " path" : " paths") +
           " to how they were before the run.");
  return 0;
}

// Runs `session` to its end, showing its events and asking its approvals on
// the terminal, and keeps the chat in the store as it goes.
int runAndFollow(Output& out, const Options& o, const std::string& chatId, const Json& session,
                 const RunnerDeployment& deployment, bool* started = nullptr) {
  EventQueue queue;
  LocalRunManager& runs = localRunManager();
  std::string id =
      runs.start(localSessionFromJson(session), deployment, [&queue](Json event) { queue.push(std::move(event)); });
  // started is set as soon as start returns, so startRun can tell a failed start from a later
  // failure.
  if (started) *started = true;
  LocalRunRecorder recorder(localStorage(), chatId);
  int exitCode = 1;
  bool stopRequested = false;
  bool ended = false;
  while (!ended) {
    pollfd fds[2] = {{queue.fd(), POLLIN, 0}, {interruptFd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      drainFd(interruptFd());
      if (!stopRequested) out.info("Stopping… (Ctrl-C again to quit at once)");
      stopRequested = true;
      // cancel is called for every Ctrl-C seen here, but the stopping notice prints only for the
      // first one.
      runs.cancel(id);
    }
    if (fds[0].revents & POLLIN) drainFd(queue.fd());
    std::deque<Json> batch = queue.popAll();
    // Stored before anything is shown or asked: what the terminal has shown,
    // a killed run can resume from.
    recorder.record(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::string kind = str(batch[i], "kind");
      const Json& payload = payloadOf(batch[i]);
      if (kind == "end") {
        ended = true;
        if (payload.contains("result")) {
          const Json& result = payload["result"];
          std::string type = str(result, "type");
          // Only done gives 0 and only stopped gives 130; any other result type, or an end
          // carrying an error, gives 1.
          exitCode = type == "done" ? 0 : type == "stopped" ? 130 : 1;
        } else {
          out.error(str(payload, "error"));
          if (str(payload, "action") == "update-desktop") out.error("Update this app, then run again.");
          exitCode = 1;
        }
        break;
      }
      out.event(kind, payload);
      if (kind == "restore") out.info("Undo with: tavrine chat --folder " + o.folder + " --undo");
      if (kind == "approval") {
        out.ask(out.approvalQuestion(payload));
        std::optional<std::string> answer = readAnswer();
        if (answer && !isatty(STDIN_FILENO)) out.answered(*answer);
        if (!answer) {
          // Ctrl-C during the question stops the run; end of input denies.
          if (interruptCount() > 0) {
            drainFd(interruptFd());
            out.info("Stopping…");
            stopRequested = true;
            runs.cancel(id);
            continue;
          }
          answer = "n";
          out.info("(no answer on input: denied)");
        }
        bool yes = !answer->empty() && ((*answer)[0] == 'y' || (*answer)[0] == 'Y');
        try {
          runs.decide(id, str(payload, "id"), yes ? "approved" : "denied");
        } catch (const std::exception& e) {
          out.error(e.what());
        }
      }
    }
  }
  // Waits for the run whatever ended the loop, before the exit code is returned.
  runs.wait(id);
  return exitCode;
}

int startRun(Output& out, const Options& o, const shell::WorkspaceRoot& root, const RunnerDeployment& deployment) {
  LocalStorage& storage = localStorage();
  std::optional<Json> existing = o.continueChat ? newestChatForRoot(root.path) : std::nullopt;
  std::string prompt = o.prompt;
  if (prompt.empty()) {
    out.ask("Task: ");
    auto line = readAnswer();
    if (!line || line->empty()) throw Error("No task given.");
    prompt = *line;
  }
  ComposerDraft draft;
  draft.mode = "existing";
  draft.root = root.path;
  draft.rootId = root.id;
  draft.folderName = root.name;
  draft.model = o.model;
  // Without --supervised or --auto a new chat defaults to supervised, and approvalPolicyExplicit
  // records whether a flag was given.
  draft.approvalPolicy = o.approvalPolicy.empty() ? "supervised" : o.approvalPolicy;
  draft.approvalPolicyExplicit = !o.approvalPolicy.empty();
  Json chat = existing ? *existing : createChat(storage, prompt, draft);
  std::string chatId = str(chat, "id");

  Json prior = Json::array();
  Json current = chatMessages(chat);
  // Earlier messages are kept only when the chat begins with a system message, and they are
  // trimmed of an incomplete tool-call tail; otherwise the run starts from the new user message
  // alone.
  if (!current.empty() && str(current[0], "role") == "system") prior = trimIncompleteToolTail(current);
  Json messages = appendUserMessage(prior, prompt);
  std::string runId = randomId();
  Json agentState = Json();
  // A continued chat gets an agent state holding the full messages, no pending tool calls and zero
  // turns; a fresh chat passes null.
  if (!prior.empty()) agentState = {{"messages", messages}, {"pendingToolCalls", Json::array()}, {"turns", 0}};

  setChatMessages(storage, chatId, messages, false);
  // The run record with status starting is stored before the run begins, so --resume has a record
  // to read if the process dies after this point.
  setChatLocalRun(storage, chatId,
                  Json{{"runId", runId}, {"rootId", root.id}, {"status", "starting"}, {"agentState", agentState}},
                  true);
  setChatLocalSnapshot(storage, chatId, Json());
  rememberFolder(storage, root.path, root.id);

  Json session = {{"id", chatId},          {"prompt", prompt},        {"messages", messages},    {"rootId", root.id},
                  {"root", root.path},     {"folderName", root.name}, {"fromScratch", false},    {"model", o.model},
                  {"reasoning", "medium"}, {"runId", runId},          {"agentState", agentState}};
  if (!o.approvalPolicy.empty()) session["approvalPolicy"] = o.approvalPolicy;
  // Anything but auto, including no flag, is described as supervised, matching the draft's
  // default.
  bool supervised = o.approvalPolicy != "auto";
  out.info("Working in " + root.path +
           (supervised ? " (file changes ask first)" : " (file changes run without asking)"));
  bool started = false;
  try {
    return runAndFollow(out, o, chatId, session, deployment, &started);
  } catch (...) {
    // A run that never started (the folder is busy) leaves no record to resume.
    if (!started) setChatLocalRun(storage, chatId, Json(), true);
    throw;
  }
}

int resumeRun(Output& out, const Options& o, const shell::WorkspaceRoot& root, const RunnerDeployment& deployment) {
  auto chat = newestChatForRoot(root.path);
  if (!chat || !isRecoverableLocalChat(*chat)) {
    out.info("No interrupted run to resume in " + root.path + ".");
    return 0;
  }
  const Json& run = (*chat)["localRun"];
  const Json& state = run.value("agentState", Json());
  // Resume prefers the messages saved in the agent state and falls back to the chat's stored
  // messages.
  Json messages = state.is_object() && state.contains("messages") ? state["messages"] : chatMessages(*chat);
  std::string prompt = str(*chat, "prompt");
  if (prompt.empty()) prompt = lastUserPrompt(chatMessages(*chat));
  Json session = {{"id", str(*chat, "id")},
                  {"prompt", prompt},
                  {"messages", messages},
                  {"rootId", root.id},
                  {"root", root.path},
                  {"folderName", root.name},
                  {"fromScratch", false},
                  {"model", str(*chat, "model")},
                  {"reasoning", str(*chat, "reasoning")},
                  {"runId", str(run, "runId")},
                  {"agentState", state}};
  // A flag given now overrides the policy stored with the chat.
  std::string policy = o.approvalPolicy.empty() ? str(*chat, "approvalPolicy") : o.approvalPolicy;
  if (!policy.empty()) session["approvalPolicy"] = policy;
  out.info("Resuming the interrupted run in " + root.path + ".");
  return runAndFollow(out, o, str(*chat, "id"), session, deployment);
}

}  // namespace

bool isTerminalCommand(int argc, char** argv) {
  if (argc < 2) return false;
  std::string_view command = argv[1];
  return command == "chat" || command == "signin" || command == "signout";
}

int runTerminal(int argc, char** argv) {
  std::string_view command = argv[1];
  if (command == "signin") return runSignIn(argc, argv);
  if (command == "signout") return runSignOut(argc, argv);
  Options o;
  try {
    o = parseOptions(argc, argv);
  } catch (const UsageError& e) {
    // --help throws an empty message, so only the usage is printed.
    if (*e.what()) std::cerr << "tavrine chat: " << e.what() << "\n";
    std::cerr << USAGE;
    return 2;
  }
  Output out(std::cout, std::cerr);
  try {
    installInterruptHandler();
    // Naming the folder on the command line is the user's approval of it.
    shell::WorkspaceRoot root = shell::register_workspace_root(std::filesystem::path(o.folder), true);
    // --undo is handled before the deployment is resolved, so it works with no runner configured.
    if (o.undo) return undoLastRun(out, root);
    RunnerDeployment deployment = resolveDeployment(o);
    if (o.cloud) {
      // Only --supervised makes the cloud run supervised; --auto and no flag both leave it off.
      CloudChatOptions cloud{o.folder, o.prompt, o.model,       o.approvalPolicy == "supervised",
                             o.resume, o.stop,   o.continueChat};
      return runCloudChat(out, cloud, root, deployment);
    }
    return o.resume ? resumeRun(out, o, root, deployment) : startRun(out, o, root, deployment);
  } catch (const std::exception& e) {
    out.error(e.what());
    return 1;
  }
}

}  // namespace tavrine::app::terminal
