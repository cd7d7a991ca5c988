/*
 * Runs cloud chat turns from the terminal. runCloudChat either picks up or stops the folder's
 * newest chat with an unfinished cloud run, or stores a new user message and cloud record for a
 * fresh or continued chat, then builds a CloudSession for follow. follow starts the session in the
 * cloud run manager, whose events arrive from another thread through an EventQueue. A poll loop on
 * the queue's pipe and the interrupt pipe then renders events, asks approvals and writes the
 * messages it receives into local storage until an end event, and finally waits for the run.
 */
#include "app/terminal/cloud-chat.h"

#include <poll.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <optional>

#include "app/core/chat-store.h"
#include "app/core/chat-utils.h"
#include "app/core/cloud-runs.h"
#include "app/core/local-storage.h"
#include "app/terminal/interrupts.h"
#include "app/terminal/terminal-io.h"
#include "base/errors.h"
#include "base/json.h"

namespace tavrine::app::terminal {
namespace {

std::string str(const Json& object, const char* key) { return jsonString(object, key).value_or(""); }

Json cloudOf(const Json& chat) {
  auto it = chat.find("cloud");
  // A missing or non-object cloud field yields an empty object, so callers can read keys from it
  // without checks.
  return it != chat.end() && it->is_object() ? *it : Json::object();
}

// A chat whose cloud turn has not been brought home yet.
bool hasUnfinishedCloudRun(const Json& chat) {
  const Json cloud = cloudOf(chat);
  const std::string status = str(cloud, "status");
  // An empty cloud object means there is no cloud turn. Any other status except done and cancelled
  // counts as unfinished, including a missing one: {"status":"failed"} is unfinished, and so is
  // {"workspaceId":"w"}.
  return !cloud.empty() && status != "done" && status != "cancelled";
}

int follow(Output& out, const CloudChatOptions& o, const std::string& chatId, CloudSession session,
           const RunnerDeployment& deployment) {
  CloudRunManager& runs = cloudRunManager();
  EventQueue inbox;
  // The callback only pushes into the queue, so all rendering and storage writes stay on this
  // thread.
  const std::string id = runs.start(std::move(session), deployment, [&inbox](const Json& e) { inbox.push(e); });
  const std::string pickUp = "tavrine chat --cloud --folder " + o.folderArg + " --resume";
  bool detaching = false;
  // The flag limits the hint and the detach call to one, whether the Ctrl-C arrives during the
  // poll or during an approval question.
  auto detach = [&] {
    if (detaching) return;
    detaching = true;
    out.info("Detaching. The cloud run goes on in your runner; it is not cancelled. Pick it up with: " + pickUp);
    runs.detach(id);
  };
  int exitCode = 1;
  // Streamed text shown and not yet matched by a polled assistant message.
  std::string previewed;
  for (bool ended = false; !ended;) {
    pollfd fds[2] = {{inbox.fd(), POLLIN, 0}, {interruptFd(), POLLIN, 0}};
    // Waits without a timeout on both pipes. An EINTR from the handler just falls through to read
    // the byte it wrote, while any other error leaves the loop with exit code 1.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      drainFd(interruptFd());
      detach();
    }
    if (fds[0].revents & POLLIN) drainFd(inbox.fd());
    // Events are still handled after a detach, so the loop ends only on the manager's end event or
    // a poll error.
    for (const Json& event : inbox.popAll()) {
      const std::string kind = str(event, "kind");
      const Json payload = event.value("payload", Json::object());
      if (kind == "end") {
        ended = true;
        if (payload.contains("result")) {
          const Json& result = payload["result"];
          const std::string type = str(result, "type");
          const std::string status = str(result, "status");
          // Messages in the end result are stored with the last argument true, whereas streamed
          // messages events below pass false.
          if (result.contains("messages") && result["messages"].is_array())
            setChatMessages(localStorage(), chatId, result["messages"], true);
          // detached or done gives 0, stopped or cancelled gives 130, and anything else gives 1.
          // For example, type detached with status failed still gives 0, because the first test
          // wins.
          exitCode = type == "detached" || status == "done" ? 0 : type == "stopped" || status == "cancelled" ? 130 : 1;
        } else {
          out.error(str(payload, "error"));
          if (str(payload, "action") == "update-desktop") out.error("Update this app, then run again.");
          if (str(payload, "kind") == "offline") out.info("Pick the run up again with: " + pickUp);
          exitCode = 1;
        }
        break;
      }
      if (kind == "messages") {
        setChatMessages(localStorage(), chatId, payload.value("messages", Json::array()), false);
      } else if (kind == "status") {
        out.info(str(payload, "text"));
      } else if (kind == "transfer") {
        // The first and the last line of each transfer, not every file.
        const Json progress = payload.value("progress", Json());
        // The line is shown only when progress is not a number, is exactly 0, reaches 1, or
        // completed equals 0. For example, progress 0.5 with completed 3 is skipped, while
        // progress 1.0 is shown.
        if (!progress.is_number() || progress.get<double>() == 0.0 || progress.get<double>() >= 1.0 ||
            payload.value("completed", Json()) == Json(0))
          out.info(str(payload, "text"));
      } else if (kind == "approval") {
        out.ask(out.approvalQuestion(payload));
        std::optional<std::string> answer = readAnswer();
        if (answer && !isatty(STDIN_FILENO)) out.answered(*answer);
        // A missing answer after any Ctrl-C counts as a detach, not a denial. continue then moves
        // to the next event without deciding the approval.
        if (!answer && interruptCount() > 0) {
          drainFd(interruptFd());
          detach();
          continue;
        }
        if (!answer) {
          answer = "n";
          out.info("(no answer on input: denied)");
        }
        // Only an answer starting with y or Y approves; an empty line denies, as the [y/N] prompt
        // shows.
        const bool yes = !answer->empty() && ((*answer)[0] == 'y' || (*answer)[0] == 'Y');
        try {
          // A failed decision is printed and the loop goes on to the run's later events.
          runs.decide(id, str(payload, "id"), yes ? "approved" : "denied");
        } catch (const std::exception& e) {
          out.error(e.what());
        }
      } else if (kind == "assistant_delta") {
        previewed += str(payload, "text");
        out.event(kind, payload);
      } else if (kind == "assistant" && !previewed.empty()) {
        // The preview showed this text as it streamed: print only what it
        // missed, or the whole message when the two differ.
        const std::string text = str(payload, "text");
        // Example: with "Hello" previewed, text "Hello" ends the stream line. With "Hel"
        // previewed, text "Hello" prints "lo" and then ends it. With "Hello wor" previewed, text
        // "Hello" leaves " wor" for the next message. Any other mismatch prints the whole message.
        if (previewed.starts_with(text)) {
          previewed.erase(0, text.size());
          if (previewed.empty()) out.event("assistant_stream_done", Json::object());
        } else if (text.starts_with(previewed)) {
          out.event("assistant_delta", {{"text", text.substr(previewed.size())}});
          out.event("assistant_stream_done", Json::object());
          previewed.clear();
        } else {
          previewed.clear();
          out.event(kind, payload);
        }
      } else if (kind != "cloud_state") {
        out.event(kind, payload);
      }
    }
  }
  // Reached on every exit from the loop, so the run is waited on before the exit code is returned
  // and the queue is destroyed.
  runs.wait(id);
  return exitCode;
}

// Prompt falls back to the last user prompt in the messages, and reasoning falls back to medium.
// An empty model, or any policy other than supervised, leaves the session's own default.
CloudSession sessionFor(const Json& chat, const std::string& rootId, const std::string& folderName) {
  CloudSession s;
  s.id = str(chat, "id");
  s.rootId = rootId;
  s.folderName = folderName;
  s.messages = chatMessages(chat);
  s.prompt = str(chat, "prompt");
  if (s.prompt.empty()) s.prompt = lastUserPrompt(s.messages);
  if (auto model = jsonString(chat, "model"); model && !model->empty()) s.model = *model;
  s.reasoning = str(chat, "reasoning").empty() ? "medium" : str(chat, "reasoning");
  if (str(chat, "approvalPolicy") == "supervised") s.approvalPolicy = "supervised";
  s.cloud = cloudOf(chat);
  return s;
}

}  // namespace

int runCloudChat(Output& out, const CloudChatOptions& o, const shell::WorkspaceRoot& root,
                 const RunnerDeployment& deployment) {
  LocalStorage& storage = localStorage();
  if (o.resume || o.stop) {
    auto chat = newestChatForRoot(root.path);
    if (!chat || !hasUnfinishedCloudRun(*chat)) {
      out.info("No cloud run to " + std::string(o.stop ? "stop" : "pick up") + " in " + root.path + ".");
      return 0;
    }
    CloudSession session = sessionFor(*chat, root.id, root.name);
    const std::string status = str(session.cloud, "status");
    if (o.stop) {
      // With no sessionId the run has no remote side yet, so stopping clears the cloud record
      // locally and returns 130 without following a run.
      if (str(session.cloud, "sessionId").empty()) {
        // Nothing runs remotely yet: the turn is simply dropped.
        setChatCloud(storage, str(*chat, "id"), Json::object(), true);
        out.info("Stopped.");
        return 130;
      }
      // Confirming a pending cancellation is the run's first step.
      session.cloud["status"] = "cancellation_pending";
      return follow(out, o, str(*chat, "id"), std::move(session), deployment);
    }
    // A paused or failed session is switched back on.
    if (status == "awaiting_credits" || status == "failed") session.resume = Json{{"provider", "workers-ai"}};
    out.info("Picking up the cloud run of " + root.path + ".");
    return follow(out, o, str(*chat, "id"), std::move(session), deployment);
  }

  // With --continue the folder's newest chat is reused. The unfinished-run check comes after the
  // prompt is read, so a missing task is reported first.
  std::optional<Json> previous = o.continueChat ? newestChatForRoot(root.path) : std::nullopt;
  std::string prompt = o.prompt;
  if (prompt.empty()) {
    out.ask("Task: ");
    auto line = readAnswer();
    if (!line || line->empty()) throw Error("No task given.");
    prompt = *line;
  }
  if (previous && hasUnfinishedCloudRun(*previous))
    throw Error("The folder's last cloud run has not finished. Pick it up first with --resume.");
  ComposerDraft draft;
  draft.mode = "existing";
  draft.root = root.path;
  draft.rootId = root.id;
  draft.folderName = root.name;
  draft.target = "cloud";
  draft.model = o.model;
  draft.approvalPolicy = o.supervised ? "supervised" : "auto";
  draft.approvalPolicyExplicit = o.supervised;
  // A continued chat keeps its id and stored fields; otherwise a new chat is created from the
  // prompt and draft. In both cases the user message is appended and stored before any cloud work
  // starts.
  Json chat = previous ? *previous : createChat(storage, prompt, draft);
  const std::string chatId = str(chat, "id");
  Json messages = appendUserMessage(previous ? chatMessages(*previous) : Json::array(), prompt);
  chat = setChatMessages(storage, chatId, messages, true);
  rememberFolder(storage, root.path, root.id);

  // A follow-up turn starts a new session on the chat's workspace; the
  // earlier sessions stay listed for clean-up.
  Json cloud = Json::object();
  // Example: a previous cloud record {sessionId:"s2", previousSessionIds:["s1"], workspaceId:"w"}
  // becomes {previousSessionIds:["s1","s2"], workspaceId:"w"} with no sessionId, so sessionFor
  // builds a fresh session.
  if (previous) {
    const Json before = cloudOf(*previous);
    Json sessions = before.value("previousSessionIds", Json::array());
    if (!sessions.is_array()) sessions = Json::array();
    if (auto current = jsonString(before, "sessionId"); current && !current->empty()) sessions.push_back(*current);
    if (!sessions.empty()) cloud["previousSessionIds"] = sessions;
    if (auto workspaceId = jsonString(before, "workspaceId")) cloud["workspaceId"] = *workspaceId;
  }
  setChatCloud(storage, chatId, cloud, true);
  // The local copy gets the same cloud object, so sessionFor reads it without reloading the chat.
  chat["cloud"] = cloud;

  CloudSession session = sessionFor(chat, root.id, root.name);
  session.prompt = prompt;
  // The options given now override what sessionFor read from the chat: without --supervised the
  // policy is cleared rather than kept from the chat.
  session.approvalPolicy = o.supervised ? std::optional<std::string>("supervised") : std::nullopt;
  if (!o.model.empty()) session.model = o.model;
  out.info("Running in your runner on a copy of " + root.path + (o.supervised ? " (tool calls ask first)" : "") +
           ". Ctrl-C detaches without cancelling.");
  return follow(out, o, chatId, std::move(session), deployment);
}

}  // namespace tavrine::app::terminal
