// What a local run costs beyond its model calls: a run of about 100 steps
// (20 model turns of 4 file reads each, then a final answer) against a model
// that answers at once and files served from memory, timed against the same
// completion requests sent alone through the same provider. Prints the best
// of several rounds, the ratio (goal: at most 1.5x) and the peak RSS.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "agent-core/testing/fake-http.h"
#include "app/core/local-agent.h"
#include "base/sync-wait.h"

using namespace tavrine;
using namespace tavrine::app;

namespace {

constexpr int TURNS = 20;
constexpr int CALLS_PER_TURN = 4;
constexpr int ROUNDS = 15;

struct MemoryFiles : LocalFiles {
  OrderedJson call(const std::string& command, const Json&) override {
    if (command == "fs_read") return std::string(2000, 'x');
    if (command == "fs_local_snapshot_status") return {{"available", false}, {"affected", OrderedJson::array()}};
    return nullptr;
  }
};

std::string answer(int turn) {
  Json final = {{"type", "final"}, {"content", nullptr}, {"toolCalls", Json::array()}};
  if (turn >= TURNS) {
    final["content"] = "Done.";
    return toJsonText(Json{{"type", "delta"}, {"text", "Done."}}) + "\n" + toJsonText(final) + "\n";
  }
  for (int i = 0; i < CALLS_PER_TURN; ++i)
    final["toolCalls"].push_back({{"id", "c" + std::to_string(turn) + "_" + std::to_string(i)},
                                  {"name", "read_file"},
                                  {"arguments", R"({"path":"src/file.txt"})"}});
  return toJsonText(final) + "\n";
}

// The model: the nth completion of a round gets the nth answer.
struct Model {
  int next = 0;
  std::vector<std::string> bodies;
  fakes::FakeHttpClient http{[this](const HttpRequest& request) {
    bodies.push_back(request.body);
    return fakes::makeResponse(200, answer(next++), {{"content-type", "application/x-ndjson"}});
  }};
};

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  MemoryFiles files;
  LocalSession session;
  session.rootId = "root";
  session.folderName = "bench";
  session.prompt = "read everything";
  session.approvalPolicy = "auto";
  RunnerDeployment deployment{"https://runner.example", "pw", std::nullopt};

  double bestRun = 1e18, bestAlone = 1e18;
  std::size_t events = 0, requests = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    Model model;
    LocalAgentDeps deps;
    deps.http = &model.http;
    deps.files = &files;
    deps.checkRunner = [](const RunnerDeployment&) -> Task<Json> { co_return Json::object(); };
    events = 0;
    auto onEvent = [&](const std::string&, const Json& payload, const DecideFn&) { events += payload.size() > 0; };
    auto start = std::chrono::steady_clock::now();
    LocalSessionResult result = syncWait(runLocalSession(session, deployment, onEvent, AbortSignal::create(), deps));
    bestRun = std::min(bestRun, ms(std::chrono::steady_clock::now() - start));
    if (result.outcome.type != StepOutcomeType::Done) {
      std::fprintf(stderr, "run did not finish\n");
      return 1;
    }

    // The same requests, sent alone through the same provider.
    Model alone;
    RemoteProviderConfig config;
    config.baseUrl = deployment.url;
    config.password = deployment.password;
    config.http = &alone.http;
    RemoteProvider provider(config);
    std::vector<std::vector<ChatMessage>> conversations;
    for (const auto& body : model.bodies) conversations.push_back(chatMessagesFromJson(Json::parse(body)["messages"]));
    auto tools = localTools({});
    requests = conversations.size();
    CompleteOptions options;
    options.onToken = [](const std::string&) -> Task<void> { co_return; };
    start = std::chrono::steady_clock::now();
    for (const auto& messages : conversations) syncWait(provider.complete(messages, tools, options));
    bestAlone = std::min(bestAlone, ms(std::chrono::steady_clock::now() - start));
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("local run: %d model turns, %d tool steps, %zu completion requests, best %.2f ms\n", TURNS + 1,
              TURNS * CALLS_PER_TURN, requests, bestRun);
  std::printf("requests alone: best %.2f ms\n", bestAlone);
  std::printf("RATIO run / requests alone: %.2fx (goal: at most 1.5x)\n", bestRun / bestAlone);
  std::printf("peak RSS: %ld KiB\n", usage.ru_maxrss);
  return 0;
}
