// What a local run costs beyond its model calls.
//
// `local-agent-bench --runner URL --model-control URL --answers FILE --folder DIR`
// (the runner's password in TAVRINE_RUNNER_PASSWORD; bench.mjs starts the
// stack and passes these): a whole local run through the run manager, the
// real file commands (writes take snapshots) and the chat store, against the
// local runner in front of a scripted model that answers at once; then the
// same completion requests, recorded on the way out, sent again alone through
// the same client. Both are timed in every round; prints the median and best,
// the ratio (goal: at most 1.5x), where the run's time went and the peak RSS.
//
// Without arguments: the same comparison in process, against a fake client
// and files served from memory, which isolates the loop's own cost.
#include <sys/resource.h>

#include <unistd.h>
#include <ctime>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "agent-core/testing/fake-http.h"
#include "app/core/chat-store.h"
#include "app/core/chat-utils.h"
#include "app/core/desktop-http.h"
#include "app/core/local-agent-runs.h"
#include "app/core/local-agent.h"
#include "app/core/local-storage.h"
#include "app/core/run-recorder.h"
#include "base/sync-wait.h"
#include "shell/app.h"
#include "shell/command-registry.h"
#include "shell/fs-commands.h"
#include "shell/roots.h"

using namespace tavrine;
using namespace tavrine::app;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// This process's CPU time (user and system, every thread).
double cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto msOf = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return msOf(usage.ru_utime) + msOf(usage.ru_stime);
}

// The calling thread's CPU time.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

long currentRssKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// ---------------------------------------------------------------------------
// Through the runner.

// Time spent waiting on a body, added to a shared counter.
class TimedStream : public ByteStream {
 public:
  TimedStream(std::unique_ptr<ByteStream> inner, Clock::duration& total) : inner_(std::move(inner)), total_(total) {}
  Task<std::optional<std::string>> read() override {
    auto start = Clock::now();
    auto chunk = co_await inner_->read();
    total_ += Clock::now() - start;
    co_return chunk;
  }
  void cancel() override { inner_->cancel(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  Clock::duration& total_;
};

// Keeps every completion request the run sends and times the run's HTTP
// (until each answer's end).
class RecordingHttp : public HttpClient {
 public:
  explicit RecordingHttp(HttpClient& inner) : inner_(inner) {}

  Task<HttpResponse> fetch(HttpRequest request) override {
    if (request.url.ends_with("/api/complete")) {
      HttpRequest copy;
      copy.method = request.method;
      copy.url = request.url;
      copy.headers = request.headers;
      copy.body = request.body;
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::move(copy));
    }
    auto start = Clock::now();
    HttpResponse response = co_await inner_.fetch(std::move(request));
    waited_ += Clock::now() - start;
    response.body = std::make_unique<TimedStream>(std::move(response.body), waited_);
    co_return response;
  }

  std::vector<HttpRequest> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    waited_ = {};
    return std::exchange(requests_, {});
  }
  Clock::duration waited() const { return waited_; }

 private:
  HttpClient& inner_;
  std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  Clock::duration waited_{};
};

// The process's file commands, timed.
class TimedFiles : public LocalFiles {
 public:
  explicit TimedFiles(LocalFiles& inner) : inner_(inner) {}
  OrderedJson call(const std::string& command, const Json& args) override {
    auto start = Clock::now();
    OrderedJson out = inner_.call(command, args);
    auto took = Clock::now() - start;
    spent += took;
    auto& [total, count] = byCommand[command];
    total += took;
    ++count;
    ++calls;
    return out;
  }
  void reset() {
    spent = {};
    calls = 0;
    byCommand.clear();
  }
  Clock::duration spent{};
  int calls = 0;
  std::map<std::string, std::pair<Clock::duration, int>> byCommand;

 private:
  LocalFiles& inner_;
};

// The run's events, handed from its thread to the main one as the terminal
// front-end does.
class EventQueue {
 public:
  void push(Json event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    ready_.notify_one();
  }
  // Every event waiting, at least one.
  std::deque<Json> popAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !events_.empty(); });
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Json> events_;
};

struct Response {
  int status = 0;
  std::string body;
};

Task<Response> send(HttpClient& http, HttpRequest request) {
  HttpResponse response = co_await http.fetch(std::move(request));
  std::string body = co_await response.text(64 * 1024 * 1024);
  co_return Response{response.status, std::move(body)};
}

HttpRequest copyOf(const HttpRequest& r) {
  HttpRequest out;
  out.method = r.method;
  out.url = r.url;
  out.headers = r.headers;
  out.body = r.body;
  return out;
}

void post(HttpClient& http, const std::string& url, const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.set("content-type", "application/json");
  request.body = body;
  Response r = syncWait(send(http, std::move(request)));
  if (r.status != 200) throw Error("model control " + url + " answered " + std::to_string(r.status) + ": " + r.body);
}

struct RunnerOptions {
  std::string runnerUrl;
  std::string controlUrl;  // the fake model's origin
  std::string answers;     // JSON array of scripts
  std::string folder;
  int rounds = 5;
  bool store = true;  // --no-store: events are not recorded (to see the store's share)
  // The events waiting together are stored in one write, a step's state
  // with its transcript (LocalRunRecorder), as the terminal front-end does;
  // --every-event stores each event by itself (recordLocalRunEvent).
  bool batched = true;
};

struct RoundTimes {
  // run: from the chat's creation to the last event stored; runThread: until
  // the run's end was sent; store: the main thread recording events.
  // storeCpu: the main thread's CPU time recording events, which the load
  // of the machine does not stretch.
  double run = 0, runThread = 0, alone = 0, http = 0, files = 0, store = 0, storeCpu = 0;
  double runCpu = 0, aloneCpu = 0;  // this process's CPU time in each
  std::map<std::string, std::pair<double, int>> filesByCommand;
  std::size_t requests = 0, events = 0, storeWrites = 0, storedChars = 0;
  // One store write of the finished chat, taken apart (best of 10): parse,
  // serialize, the SQLite write alone, and saveChats as a whole.
  // capMs: normalising and capping the chat's transcript; checkCapsMs:
  // checking that it is within the caps already, which is what a save does
  // to a changed record (capping only when the check fails).
  double parseMs = 0, serializeMs = 0, sqliteMs = 0, saveMs = 0, capMs = 0, checkCapsMs = 0;
  // A change of the finished chat (changeChat), with the store remembering
  // what it wrote last and reading storage afresh.
  double changeMs = 0, changeAfreshMs = 0;
  int fileCalls = 0;
};

RoundTimes runnerRound(const RunnerOptions& o, const shell::WorkspaceRoot& root, const RunnerDeployment& deployment,
                       RecordingHttp& http, TimedFiles& files, int round) {
  auto queueAnswers = [&] {
    post(desktopHttpClient(), o.controlUrl + "/__fake/reset", "{}");
    post(desktopHttpClient(), o.controlUrl + "/__fake/queue", o.answers);
  };
  queueAnswers();
  // A store of its own per round, so every round starts from the same size.
  const char* dataDir = std::getenv("TAVRINE_DATA_DIR");
  std::filesystem::path storePath =
      std::filesystem::path(dataDir ? dataDir : "/tmp") / ("bench-store-" + std::to_string(round) + ".sqlite3");
  std::filesystem::remove(storePath);
  LocalStorage storage(storePath);
  LocalRunManager runs(LocalAgentDeps{&http, &files, {}, {}});
  files.reset();
  http.take();

  RoundTimes t;
  Clock::duration storeTime{};
  double cpu = cpuMs();
  auto start = Clock::now();
  const std::string prompt = "rework the notes";
  ComposerDraft draft;
  draft.mode = "existing";
  draft.root = root.path;
  draft.rootId = root.id;
  draft.folderName = root.name;
  draft.approvalPolicy = "auto";
  draft.approvalPolicyExplicit = true;
  Json chat = createChat(storage, prompt, draft);
  const std::string chatId = chat["id"].get<std::string>();
  Json messages = appendUserMessage(Json::array(), prompt);
  const std::string runId = randomId();
  setChatMessages(storage, chatId, messages, false);
  setChatLocalRun(storage, chatId, Json{{"runId", runId}, {"rootId", root.id}, {"status", "starting"}}, true);
  setChatLocalSnapshot(storage, chatId, Json());
  rememberFolder(storage, root.path, root.id);
  Json session = {{"id", chatId},
                  {"prompt", prompt},
                  {"messages", messages},
                  {"rootId", root.id},
                  {"folderName", root.name},
                  {"runId", runId},
                  {"approvalPolicy", "auto"}};

  EventQueue queue;
  Clock::time_point endSent;
  std::string id = runs.start(localSessionFromJson(session), deployment, [&](Json e) {
    if (e["kind"] == "end") endSent = Clock::now();
    queue.push(std::move(e));
  });
  Json end;
  LocalRunRecorder recorder(storage, chatId);
  for (bool ended = false; !ended;) {
    std::deque<Json> batch = queue.popAll();
    auto recordStart = Clock::now();
    const double recordCpu = threadCpuMs();
    if (o.store && o.batched) {
      recorder.record(batch);
    } else if (o.store) {
      for (const Json& event : batch) {
        const Json& payload = event["payload"];
        const std::string kind = event["kind"].get<std::string>();
        if (kind == "local_state" || kind == "messages" || kind == "restore") {
          recordLocalRunEvent(storage, chatId, kind, payload);
          ++t.storeWrites;
        } else if (kind == "end" && payload.contains("result") && payload["result"].contains("messages")) {
          setChatMessages(storage, chatId, payload["result"]["messages"], true);
          ++t.storeWrites;
        }
      }
    }
    storeTime += Clock::now() - recordStart;
    t.storeCpu += threadCpuMs() - recordCpu;
    for (const Json& event : batch) {
      if (event["kind"] == "end") {
        end = event["payload"];
        ended = true;
        break;
      }
      ++t.events;
    }
  }
  if (o.batched) t.storeWrites = recorder.writes();
  runs.wait(id);
  t.run = ms(Clock::now() - start);
  t.runCpu = cpuMs() - cpu;
  t.runThread = ms(endSent - start);
  t.http = ms(http.waited());
  t.files = ms(files.spent);
  t.fileCalls = files.calls;
  for (const auto& [command, entry] : files.byCommand) t.filesByCommand[command] = {ms(entry.first), entry.second};
  t.store = ms(storeTime);

  if (!end.contains("result") || end["result"].value("type", "") != "done")
    throw Error("the run did not finish: " + end.dump());
  Json stored = loadChats(storage);
  if (o.store && (stored.size() != 1 || stored[0]["localRun"].value("status", "") != "done" ||
                  !stored[0].contains("localSnapshot")))
    throw Error("the store does not hold the finished run with its snapshot");
  std::string storedText = storage.getItem(CHATS_KEY).value_or("");
  t.storedChars = storedText.size();
  // The best of a few tries of each, as one try is at the mercy of the load.
  auto best = [](const std::function<void()>& fn) {
    double out = 1e18;
    for (int i = 0; i < 10; ++i) {
      auto at = Clock::now();
      fn();
      out = std::min(out, ms(Clock::now() - at));
    }
    return out;
  };
  Json parsed;
  std::string again;
  t.parseMs = best([&] { parsed = Json::parse(storedText); });
  t.serializeMs = best([&] { again = toJsonText(parsed); });
  t.sqliteMs = best([&] { storage.setItem(CHATS_KEY, again); });
  t.saveMs = best([&] { saveChats(storage, parsed); });
  t.capMs = best([&] { capMessages(parsed[0]["messages"]); });
  bool withinCaps = false;
  t.checkCapsMs = best([&] { withinCaps = isCapped(parsed[0]["messages"]); });
  if (!withinCaps) std::printf("(the finished transcript is not within the caps)\n");
  int changes = 0;
  auto change = [&] {
    changeChat(storage, chatId, [&](Json& chat) {
      chat["benchChanges"] = ++changes;
      return ChatSave::InPlace;
    });
  };
  auto afresh = [&] {
    forgetWrittenChats();
    change();
  };
  change();
  t.changeMs = best(change);
  t.changeAfreshMs = best(afresh);

  // The same requests alone, answered by the same scripts.
  std::vector<HttpRequest> recorded = http.take();
  t.requests = recorded.size();
  queueAnswers();
  HttpClient& client = desktopHttpClient();
  cpu = cpuMs();
  start = Clock::now();
  for (const auto& request : recorded) {
    Response r = syncWait(send(client, copyOf(request)));
    if (r.status != 200 || r.body.find("\"final\"") == std::string::npos)
      throw Error("a replayed request answered " + std::to_string(r.status) + ": " + r.body.substr(0, 300));
  }
  t.alone = ms(Clock::now() - start);
  t.aloneCpu = cpuMs() - cpu;
  return t;
}

int runnerMode(const RunnerOptions& o) {
  shell::CommandRegistry& registry = shell::commandRegistry();
  shell::register_shell_commands(registry);
  shell::register_fs_commands(registry);
  shell::WorkspaceRoot root = shell::register_workspace_root(std::filesystem::path(o.folder), true);
  const char* password = std::getenv("TAVRINE_RUNNER_PASSWORD");
  RunnerDeployment deployment{o.runnerUrl, password ? password : "", std::nullopt};

  RecordingHttp http(desktopHttpClient());
  RegistryLocalFiles registryFiles(registry);
  TimedFiles files(registryFiles);
  std::vector<RoundTimes> rounds;
  for (int i = 0; i < o.rounds; ++i) {
    rounds.push_back(runnerRound(o, root, deployment, http, files, i));
    const RoundTimes& t = rounds.back();
    std::printf(
        "round %d: run %.1f ms (its thread %.1f: model HTTP %.1f, files %.1f in %d calls; store %.1f, CPU %.1f; "
        "CPU %.1f), alone %.1f ms (CPU %.1f): %.2fx; RSS %ld KiB\n",
        i + 1, t.run, t.runThread, t.http, t.files, t.fileCalls, t.store, t.storeCpu, t.runCpu, t.alone, t.aloneCpu,
        t.run / t.alone, currentRssKiB());
    std::fflush(stdout);
  }
  auto details = [](const char* what, const std::map<std::string, std::pair<double, int>>& entries) {
    std::printf("%s:", what);
    for (const auto& [name, entry] : entries)
      std::printf(" %s %.1f ms/%d (%.2f each)", name.c_str(), entry.first, entry.second, entry.first / entry.second);
    std::printf("\n");
  };
  details("last round, file commands", rounds.back().filesByCommand);
  const RoundTimes& last = rounds.back();
  std::printf("last round, store: %zu writes for %zu events, %.1f ms (%.2f each)\n", last.storeWrites, last.events,
              last.store, last.storeWrites ? last.store / static_cast<double>(last.storeWrites) : 0.0);
  std::printf(
      "the stored chats at the run's end: %zu bytes; parse %.2f ms, serialize %.2f ms, SQLite write %.2f ms, "
      "saveChats %.2f ms (checking the transcript against the caps %.2f ms, capping it %.2f ms)\n",
      last.storedChars, last.parseMs, last.serializeMs, last.sqliteMs, last.saveMs, last.checkCapsMs, last.capMs);
  std::printf("a change of that chat (changeChat): %.2f ms, %.2f ms with the store reading it afresh\n", last.changeMs,
              last.changeAfreshMs);
  auto column = [&](double RoundTimes::*field) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.*field);
    return v;
  };
  auto runs = column(&RoundTimes::run), alone = column(&RoundTimes::alone);
  std::vector<double> ratios;
  for (const auto& r : rounds) ratios.push_back(r.run / r.alone);
  double medRun = median(runs), medAlone = median(alone);
  std::printf("local run through the runner: %zu completion requests, %zu events; median %.1f ms, best %.1f ms\n",
              rounds.back().requests, rounds.back().events, medRun, *std::min_element(runs.begin(), runs.end()));
  std::printf("the same requests alone: median %.1f ms, best %.1f ms\n", medAlone,
              *std::min_element(alone.begin(), alone.end()));
  std::printf(
      "where the run's time went (medians): model HTTP %.1f ms, file commands %.1f ms, store %.1f ms (CPU %.1f "
      "ms); this process's CPU: run %.1f ms, alone %.1f ms\n",
      median(column(&RoundTimes::http)), median(column(&RoundTimes::files)), median(column(&RoundTimes::store)),
      median(column(&RoundTimes::storeCpu)), median(column(&RoundTimes::runCpu)),
      median(column(&RoundTimes::aloneCpu)));
  std::printf("RATIO run / requests alone: median %.2fx, best-to-best %.2fx (goal: at most 1.5x)\n", median(ratios),
              *std::min_element(runs.begin(), runs.end()) / *std::min_element(alone.begin(), alone.end()));
  std::printf("peak RSS: %ld KiB\n", peakRssKiB());
  return 0;
}

// ---------------------------------------------------------------------------
// In process.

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

int inProcessMode() {
  MemoryFiles files;
  LocalSession session;
  session.rootId = "root";
  session.folderName = "bench";
  session.prompt = "read everything";
  session.approvalPolicy = "auto";
  RunnerDeployment deployment{"https://runner.example", "pw", std::nullopt};

  double bestRun = 1e18, bestAlone = 1e18;
  std::size_t requests = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    Model model;
    LocalAgentDeps deps;
    deps.http = &model.http;
    deps.files = &files;
    deps.checkRunner = [](const RunnerDeployment&) -> Task<Json> { co_return Json::object(); };
    auto onEvent = [](const std::string&, const Json&, const DecideFn&) {};
    auto start = Clock::now();
    LocalSessionResult result = syncWait(runLocalSession(session, deployment, onEvent, AbortSignal::create(), deps));
    bestRun = std::min(bestRun, ms(Clock::now() - start));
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
    start = Clock::now();
    for (const auto& messages : conversations) syncWait(provider.complete(messages, tools, options));
    bestAlone = std::min(bestAlone, ms(Clock::now() - start));
  }

  std::printf("local run in process: %d model turns, %d tool steps, %zu completion requests, best %.2f ms\n", TURNS + 1,
              TURNS * CALLS_PER_TURN, requests, bestRun);
  std::printf("requests alone: best %.2f ms\n", bestAlone);
  std::printf("RATIO run / requests alone: %.2fx (goal: at most 1.5x)\n", bestRun / bestAlone);
  std::printf("peak RSS: %ld KiB\n", peakRssKiB());
  return 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return inProcessMode();
  RunnerOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-store") {
      o.store = false;
      continue;
    }
    if (a == "--every-event") {
      o.batched = false;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", a.c_str());
      return 2;
    }
    std::string value = argv[++i];
    if (a == "--runner") {
      o.runnerUrl = value;
    } else if (a == "--model-control") {
      o.controlUrl = value;
    } else if (a == "--answers") {
      o.answers = readFile(value);
    } else if (a == "--folder") {
      o.folder = value;
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (o.runnerUrl.empty() || o.controlUrl.empty() || o.answers.empty() || o.folder.empty()) {
    std::fprintf(stderr,
                 "usage: local-agent-bench [--runner URL --model-control URL --answers FILE --folder DIR "
                 "[--rounds N] [--no-store | --every-event]]\n");
    return 2;
  }
  try {
    return runnerMode(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "local-agent-bench: %s\n", e.what());
    return 1;
  }
}
