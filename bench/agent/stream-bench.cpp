// Parsing a realistic 2 MiB streamed answer (many small content deltas, as
// OpenAI-compatible servers send them) against merely splitting the same
// bytes into lines. Prints the ratio at the end; the goal is within 3x.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "agent-core/openai-stream.h"
#include "agent-core/sse-reader.h"
#include "base/json.h"
#include "base/sync-wait.h"

using namespace tavrine;

namespace {

constexpr std::size_t STREAM_BYTES = 2 * 1024 * 1024;
constexpr std::size_t CHUNK_BYTES = 16 * 1024;  // a typical socket read

const std::string& streamBody() {
  static const std::string body = [] {
    const char* words[] = {"The ", "quick", " fix", " is ", "to ",  "move", " the", " lock", " out",
                           " of ", "the ",  "loop", ", th", "en r", "erun", " the", " test", "s.\n"};
    std::string out;
    std::size_t i = 0;
    while (out.size() < STREAM_BYTES) {
      Json chunk = {{"id", "chatcmpl-9f2c1e7a"},
                    {"object", "chat.completion.chunk"},
                    {"created", 1718000000 + i},
                    {"model", "gpt-4o-mini-2024-07-18"},
                    {"system_fingerprint", "fp_0ba0d124f1"},
                    {"choices",
                     {{{"index", 0},
                       {"delta", {{"content", words[i % 18]}}},
                       {"logprobs", nullptr},
                       {"finish_reason", nullptr}}}}};
      out += "data: " + chunk.dump() + "\n\n";
      ++i;
    }
    out += "data: [DONE]\n\n";
    return out;
  }();
  return body;
}

std::size_t splitLines(const std::string& body) {
  // Reads the body in the same chunks and counts lines, keeping a partial
  // line across chunks, as a minimal line reader does.
  std::size_t lines = 0, carried = 0;
  for (std::size_t off = 0; off < body.size(); off += CHUNK_BYTES) {
    const char* p = body.data() + off;
    const char* end = p + std::min(CHUNK_BYTES, body.size() - off);
    while (const void* nl = std::memchr(p, '\n', end - p)) {
      const char* at = static_cast<const char*>(nl);
      benchmark::DoNotOptimize(std::string_view(p, at - p).size() + carried);
      carried = 0;
      ++lines;
      p = at + 1;
    }
    carried += end - p;
  }
  return lines;
}

// The same split, handing each line out as its own string (what a line
// reader gives its consumer).
std::size_t splitLineStrings(const std::string& body) {
  std::size_t lines = 0;
  std::string partial;
  std::vector<std::string> out;
  for (std::size_t off = 0; off < body.size(); off += CHUNK_BYTES) {
    const char* p = body.data() + off;
    const char* end = p + std::min(CHUNK_BYTES, body.size() - off);
    out.clear();
    while (const void* nl = std::memchr(p, '\n', end - p)) {
      const char* at = static_cast<const char*>(nl);
      partial.append(p, at - p);
      out.push_back(std::move(partial));
      partial.clear();
      p = at + 1;
    }
    partial.append(p, end - p);
    lines += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  return lines;
}

// The event framing alone (blank-line events, "data:" lines, CR LF).
std::size_t frameEvents(const std::string& body) {
  SseDecoder decoder(1 << 20);
  std::vector<std::string> events;
  std::size_t n = 0;
  for (std::size_t off = 0; off < body.size(); off += CHUNK_BYTES) {
    events.clear();
    decoder.push(std::string_view(body).substr(off, CHUNK_BYTES), events);
    n += events.size();
  }
  events.clear();
  decoder.finish(events);
  return n + events.size();
}

// Hands out the body in chunks, as a socket read would, without first
// copying the whole body.
class ChunkStream final : public ByteStream {
 public:
  explicit ChunkStream(std::string_view body) : body_(body) {}
  Task<std::optional<std::string>> read() override {
    if (offset_ >= body_.size()) co_return std::nullopt;
    std::string chunk(body_.substr(offset_, CHUNK_BYTES));
    offset_ += chunk.size();
    co_return chunk;
  }

 private:
  std::string_view body_;
  std::size_t offset_ = 0;
};

std::size_t parseStream(const std::string& body, bool withTokens) {
  ChunkStream stream(body);
  std::size_t tokens = 0;
  OnToken onToken;
  if (withTokens)
    onToken = [&tokens](const std::string& t) -> Task<void> {
      tokens += t.size();
      co_return;
    };
  ModelResult r = syncWait(readOpenAICompatibleStream(stream, onToken, {}));
  return r.content->size() + tokens;
}

void BM_SplitLines(benchmark::State& state) {
  const auto& body = streamBody();
  for (auto _ : state) benchmark::DoNotOptimize(splitLines(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SplitLines)->Unit(benchmark::kMillisecond);

void BM_SplitLineStrings(benchmark::State& state) {
  const auto& body = streamBody();
  for (auto _ : state) benchmark::DoNotOptimize(splitLineStrings(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SplitLineStrings)->Unit(benchmark::kMillisecond);

void BM_SseFraming(benchmark::State& state) {
  const auto& body = streamBody();
  for (auto _ : state) benchmark::DoNotOptimize(frameEvents(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SseFraming)->Unit(benchmark::kMillisecond);

void BM_ReadOpenAICompatibleStream(benchmark::State& state) {
  const auto& body = streamBody();
  for (auto _ : state) benchmark::DoNotOptimize(parseStream(body, state.range(0) != 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadOpenAICompatibleStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

template <typename F>
double timeMs(F f) {
  auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(f());
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// `--only=<workload> [--times=N]` runs one workload N times and nothing
// else, for instruction counts under callgrind:
//   valgrind --tool=callgrind agent-stream-bench --only=parse --times=5
// Workloads: split, strings, framing, parse (with tokens), parse-quiet.
int runOnly(std::string_view name, int times) {
  const auto& body = streamBody();
  std::size_t sink = 0;
  for (int i = 0; i < times; ++i) {
    if (name == "split")
      sink += splitLines(body);
    else if (name == "strings")
      sink += splitLineStrings(body);
    else if (name == "framing")
      sink += frameEvents(body);
    else if (name == "parse")
      sink += parseStream(body, true);
    else if (name == "parse-quiet")
      sink += parseStream(body, false);
    else {
      std::fprintf(stderr, "unknown workload %.*s\n", static_cast<int>(name.size()), name.data());
      return 2;
    }
  }
  benchmark::DoNotOptimize(sink);
  return 0;
}

int main(int argc, char** argv) {
  {
    std::string_view only;
    int times = 1;
    for (int i = 1; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a.rfind("--only=", 0) == 0) only = a.substr(7);
      if (a.rfind("--times=", 0) == 0) times = std::max(0, std::atoi(argv[i] + 8));
    }
    if (!only.empty()) return runOnly(only, times);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The summary: each round times every workload once, in turn, on the same
  // body, so that a busy machine slows all of them alike; the ratio is taken
  // within each round.
  const auto& body = streamBody();
  constexpr int ROUNDS = 30;
  double best[5] = {1e300, 1e300, 1e300, 1e300, 1e300};
  std::vector<double> ratioStrings, ratioSplit;
  for (int round = 0; round < ROUNDS; ++round) {
    double t[5] = {timeMs([&] { return splitLines(body); }), timeMs([&] { return splitLineStrings(body); }),
                   timeMs([&] { return frameEvents(body); }), timeMs([&] { return parseStream(body, false); }),
                   timeMs([&] { return parseStream(body, true); })};
    for (int i = 0; i < 5; ++i) best[i] = std::min(best[i], t[i]);
    ratioStrings.push_back(t[4] / t[1]);
    ratioSplit.push_back(t[4] / t[0]);
  }
  std::printf("\nstream of %zu bytes, %d rounds, best time of each:\n", body.size(), ROUNDS);
  std::printf("  lines found (memchr only)          %8.3f ms\n", best[0]);
  std::printf("  lines split into strings           %8.3f ms   <- baseline\n", best[1]);
  std::printf("  SSE events framed (copies)         %8.3f ms\n", best[2]);
  std::printf("  parsed to a result, no tokens      %8.3f ms\n", best[3]);
  std::printf("  parsed to a result, with tokens    %8.3f ms\n", best[4]);
  std::printf(
      "RATIO parse with tokens / line split into strings: %.2fx best-of, %.2fx median of rounds "
      "(goal: at most 3x)\n",
      best[4] / best[1], median(ratioStrings));
  std::printf("      parse with tokens / memchr line scan:        %.2fx best-of, %.2fx median of rounds\n",
              best[4] / best[0], median(ratioSplit));
  return 0;
}
