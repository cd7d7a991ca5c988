/*
 * Drives workspaceExportResponse against fakes and checks what reaches the client: a preamble
 * holding the manifest, then each file's blob bytes in path order. Bucket wraps FakeR2 so a test
 * can spoil a reported size or slow every read, and each body it hands out is a SpiedBody that
 * counts cancels. Operation counts the renew and finish callbacks that ExportControl invokes.
 * Export bundles bucket, operation, snapshot and control; a test adds files, may spoil them, then
 * calls run, which feeds the stream into a CollectingWriter and returns the error text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "base/timer.h"
#include "contracts/export-format.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/workspace/export-stream.h"

namespace tavrine::runner {
namespace {

class CollectingWriter final : public StreamWriter {
 public:
  std::string received;
  int writes = 0;
  int failAtWrite = -1;  // the client goes away at this write
  Task<void> write(std::string chunk) override {
    // Pre-increment makes writes count this call, so failAtWrite = 2 throws on the second write
    // and nothing from it is appended; the default -1 never matches because writes starts at 1.
    if (++writes == failAtWrite) throw Error("client went away");
    received += chunk;
    co_return;
  }
};

// A bucket over the fake one whose answers a test can spoil: a reported
// size, or a body that reads slowly.
class Bucket final : public R2Bucket {
 public:
  testing::FakeR2 inner;
  std::map<std::string, std::int64_t> reportedSize;
  std::int64_t readDelayMs = 0;
  // Atomic because cancel may be called from a different path than the reads; a test only checks
  // that it rose above zero.
  std::atomic<int> cancels{0};

  Task<R2ObjectMeta> put(std::string_view key, std::string bytes, const Json& options) override {
    return inner.put(key, std::move(bytes), options);
  }
  Task<std::optional<R2Object>> get(std::string_view key) override;
  Task<void> remove(const std::vector<std::string>& keys) override { return inner.remove(keys); }
  Task<R2ListResult> list(const Json& options) override { return inner.list(options); }
};

class SpiedBody final : public ByteStream {
 public:
  // The body serves its bytes 4 at a time, which is what the renewal counts in the tests below are
  // based on.
  SpiedBody(std::string data, Bucket& bucket) : data_(std::move(data), 4), bucket_(bucket) {}
  Task<std::optional<std::string>> read() override {
    // The delay applies to every read, including the final one that reports the end, so a 4-byte
    // file with a 60 ms delay spends about 120 ms in reads.
    if (bucket_.readDelayMs) co_await sleepFor(bucket_.readDelayMs);
    co_return co_await data_.read();
  }
  void cancel() override {
    ++bucket_.cancels;
    data_.cancel();
  }

 private:
  StringByteStream data_;
  Bucket& bucket_;
};

// Reads the fake's object map directly instead of calling inner.get, so a test that erases or
// rewrites an entry after add changes what the export sees while the snapshot keeps the old sha256
// and size.
Task<std::optional<R2Object>> Bucket::get(std::string_view key) {
  auto it = inner.objects.find(key);
  if (it == inner.objects.end()) co_return std::nullopt;
  R2Object object;
  object.meta = it->second.first;
  // Only the reported metadata changes; the body still carries the stored bytes, e.g. a 6-byte
  // blob reported as 7.
  if (auto r = reportedSize.find(std::string(key)); r != reportedSize.end()) object.meta.size = r->second;
  object.body = std::make_unique<SpiedBody>(it->second.second, *this);
  co_return object;
}

struct Operation {
  std::atomic<int> renewals{0};
  std::atomic<int> finishes{0};
  int refuseAfter = 1 << 30;  // renewals past this count are refused
};

Task<void> renew(Operation* op) {
  // The count rises before the check, so refused calls are counted too: with refuseAfter = 2 the
  // third call throws and renewals ends at 3.
  if (++op->renewals > op->refuseAfter) throw Error("workspace export expired");
  co_return;
}

Task<void> finish(Operation* op) {
  ++op->finishes;
  co_return;
}

struct Export {
  Bucket bucket;
  Operation op;
  ExportSnapshot snapshot{"op-1", {{"id", "w1"}, {"name", "Work"}, {"version", 7}}, {}};
  // Renewing before every file and every read unless a test sets an interval.
  ExportControl control{[this] { return renew(&op); }, [this] { return finish(&op); }, EXPORT_LEASE_HEARTBEAT_MS,
                        EXPORT_LEASE_RETRY_MS, 0};

  // The key embeds the content hash and the path, and the snapshot entry takes its sha256 and size
  // from the same content, so an entry matches its blob until a test spoils one of them.
  void add(std::string path, const std::string& content, std::optional<std::int64_t> mtime = std::nullopt,
           std::optional<std::string> contentType = std::nullopt) {
    auto key = "workspaces/w1/objects/" + sha256Hex(content) + "/" + path;
    syncWait(bucket.put(key, content, Json::object()));
    snapshot.files.push_back({std::move(path), key, sha256Hex(content), static_cast<std::int64_t>(content.size()),
                              mtime, std::move(contentType)});
  }
  // 1234 is the exportedAt time, which appears in the manifest as "exportedAt":1234.
  Response respond() { return syncWait(workspaceExportResponse(bucket, snapshot, control, 1234)); }
  // Runs the stream into the writer; answers what it threw, or "".
  std::string run(CollectingWriter& out) {
    auto response = respond();
    EXPECT_EQ(response.kind, Response::Kind::Stream);
    try {
      // Anything the producer throws propagates through syncWait and becomes the returned message.
      syncWait(response.producer(out));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

std::string preamble(const OrderedJson& manifest) { return encodeWorkspaceExportPreamble(manifest); }

// a.txt is added second but streamed first; b has no mtime or contentType, and the manifest leaves
// those keys out.
TEST(WorkspaceExport, StreamsTheManifestThenEveryFileInPathOrder) {
  Export ex;
  ex.add("src/b.txt", "second file");
  ex.add("a.txt", "first", 1700000000000, "text/markdown");
  auto response = ex.respond();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("content-type"), "application/vnd.tavrine.workspace-export");
  EXPECT_EQ(response.headers.get("content-disposition"), "attachment; filename=\"tavrine-workspace-w1.tve\"");
  EXPECT_EQ(response.headers.get("content-encoding"), "identity");
  EXPECT_EQ(response.headers.get("x-tavrine-export-version"), "1");
  EXPECT_EQ(response.headers.get("x-content-type-options"), "nosniff");

  CollectingWriter out;
  syncWait(response.producer(out));
  const std::string head =
      "TAVRINE-WORKSPACE-EXPORT/1\n"
      R"({"format":"tavrine-workspace-export","version":1,"exportedAt":1234,)"
      R"("workspace":{"id":"w1","name":"Work","version":7},"files":[)"
      R"({"path":"a.txt","sha256":")" +
      sha256Hex("first") +
      R"(","size":5,"mtime":1700000000000,"contentType":"text/markdown"},)"
      R"({"path":"src/b.txt","sha256":")" +
      sha256Hex("second file") + R"(","size":11}]})" + "\n";
  EXPECT_EQ(out.received, head + "first" + "second file");
  EXPECT_EQ(ex.op.finishes, 1);
  // With no interval, before each file and before each read (chunks of 4
  // bytes, plus the read that finds the end): 1 + 3 for "first", 1 + 4 for
  // "second file".
  EXPECT_EQ(ex.op.renewals, 9);
}

TEST(WorkspaceExport, TheStreamRenewsOnceItsLastRenewalIsOldEnough) {
  struct Case {
    const char* name;
    std::int64_t intervalMs;
    std::int64_t readDelayMs;
    int least, most;
  };
  // Two files of 8 bytes read 4 at a time: 8 points where a renewal may be
  // due (before each file, before each of its 3 reads). With reads slower
  // than the interval, the first read of a file comes right after the
  // file's renewal; every other point follows a slow read.
  const std::vector<Case> cases = {
      {"no interval: at every point", 0, 0, 8, 8},
      {"a long interval: before the first file only", 60000, 0, 1, 1},
      {"reads slower than the interval", 10, 30, 6, 8},
  };
  // Each case builds a fresh Export, so the counters start at zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Export ex;
    ex.add("a", "aaaaaaaa");
    ex.add("b", "bbbbbbbb");
    ex.control.renewIntervalMs = c.intervalMs;
    ex.bucket.readDelayMs = c.readDelayMs;
    CollectingWriter out;
    EXPECT_EQ(ex.run(out), "");
    EXPECT_GE(ex.op.renewals, c.least);
    EXPECT_LE(ex.op.renewals, c.most);
  }
}

TEST(WorkspaceExport, EmptyWorkspaceIsThePreambleAlone) {
  Export ex;
  CollectingWriter out;
  EXPECT_EQ(ex.run(out), "");
  EXPECT_EQ(out.received, preamble(workspaceExportManifest(ex.snapshot, 1234)));
  EXPECT_NE(out.received.find(R"("files":[])"), std::string::npos);
  EXPECT_EQ(ex.op.finishes, 1);
}

TEST(WorkspaceExport, BadBlobsFailTheStream) {
  struct Case {
    const char* name;
    std::function<void(Export&)> spoil;
    const char* error;
    std::string sent;  // the content bytes that reached the client
  };
  // A reference into the stored bytes of the second file; assigning through it changes what
  // Bucket::get returns while the snapshot keeps the original sha256 and size.
  auto blobOfB = [](Export& ex) -> std::string& { return ex.bucket.inner.objects[ex.snapshot.files[1].r2Key].second; };
  // The sent bytes show when each check fires. A hash mismatch is found only after all six bytes
  // of b went out. A missing blob or a wrong reported size stops before any byte of b. A 9-byte
  // body sends one 4-byte chunk and stops when the next would pass 6. A 3-byte body sends all 3,
  // then stops at the early end. An upper-case recorded hash is accepted, so c follows.
  const std::vector<Case> cases = {
      {"same size, other content", [&](Export& ex) { blobOfB(ex) = "BBBBBB"; },
       "workspace export SHA-256 mismatch for b", "aaaaBBBBBB"},
      {"missing blob", [](Export& ex) { ex.bucket.inner.objects.erase(ex.snapshot.files[1].r2Key); },
       "workspace export object missing for b", "aaaa"},
      {"blob of another size", [](Export& ex) { ex.bucket.reportedSize[ex.snapshot.files[1].r2Key] = 7; },
       "workspace export size mismatch for b", "aaaa"},
      {"body longer than its size", [&](Export& ex) { blobOfB(ex) = "bbbbbbbbb"; },
       "workspace export size mismatch for b", "aaaabbbb"},
      {"body shorter than its size", [&](Export& ex) { blobOfB(ex) = "bbb"; }, "workspace export size mismatch for b",
       "aaaabbb"},
      {"recorded hash in upper case",
       [](Export& ex) {
         for (auto& c : ex.snapshot.files[1].sha256) c = static_cast<char>(std::toupper(c));
       },
       "", "aaaabbbbbbcc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Export ex;
    ex.add("a", "aaaa");
    ex.add("b", "bbbbbb");
    ex.add("c", "cc");
    c.spoil(ex);
    CollectingWriter out;
    EXPECT_EQ(ex.run(out), c.error);
    EXPECT_EQ(ex.op.finishes, 1);
    // The expected preamble is built from the snapshot after spoiling, so it holds the upper-case
    // hash in that case.
    EXPECT_EQ(out.received, preamble(workspaceExportManifest(ex.snapshot, 1234)) + c.sent);
  }
}

// The record says 12 bytes but the blob holds 20; reads of 4 bytes reach 12, and the next chunk
// would reach 16, so the stream fails while the body still has bytes and must be cancelled.
TEST(WorkspaceExport, ASizeMismatchMidFileCancelsTheBlobRead) {
  Export ex;
  ex.add("a", "aaaaaaaaaaaa");
  ex.bucket.inner.objects[ex.snapshot.files[0].r2Key].second = "aaaaaaaaaaaaaaaaaaaa";
  CollectingWriter out;
  EXPECT_EQ(ex.run(out), "workspace export size mismatch for a");
  EXPECT_GE(ex.bucket.cancels, 1);
}

TEST(WorkspaceExport, RefusedRenewalOrDisconnectEndsTheExportOnce) {
  {
    Export ex;
    ex.add("a", "aaaaaaaa");
    // Renewals come before the file, before the first read, and before the second read; the third
    // is refused, so the stream fails partway through the file.
    ex.op.refuseAfter = 2;
    CollectingWriter out;
    EXPECT_EQ(ex.run(out), "workspace export expired");
    EXPECT_EQ(ex.op.finishes, 1);
  }
  Export ex;
  ex.add("a", "aaaaaaaa");
  CollectingWriter out;
  // The second write is refused, so the stream stops early, and finish must still run exactly
  // once.
  out.failAtWrite = 2;
  EXPECT_EQ(ex.run(out), "client went away");
  EXPECT_EQ(ex.op.finishes, 1) << "the operation is released at once";
}

// 9000 paths of over 500 characters each make a manifest of several megabytes. Nothing is put in
// the bucket, so the 413 has to be answered before any blob is looked up and before any renewal.
TEST(WorkspaceExport, OversizedManifestAnswers413AndFinishes) {
  Export ex;
  const std::string longName(500, 'x');
  for (int i = 0; i < 9000; ++i) {
    ex.snapshot.files.push_back({std::to_string(i) + longName, "k", std::string(64, '0'), 1, std::nullopt, {}});
  }
  auto response = ex.respond();
  EXPECT_EQ(response.status, 413);
  EXPECT_EQ(Json::parse(response.body), (Json{{"error", "workspace export manifest is too large"}}));
  EXPECT_EQ(ex.op.finishes, 1);
  EXPECT_EQ(ex.op.renewals, 0);
}

TEST(WorkspaceExport, HeartbeatRenewsDuringSlowReadsAndItsFailureFailsTheStream) {
  {
    Export ex;
    ex.add("a", "aaaa");
    // The stream alone renews 3 times here: before the file, before the read of its 4 bytes, and
    // before the read that finds the end. The 5 ms heartbeat must add renewals during the 60 ms
    // reads.
    ex.control.heartbeatMs = 5;
    ex.bucket.readDelayMs = 60;
    CollectingWriter out;
    EXPECT_EQ(ex.run(out), "");
    EXPECT_GT(ex.op.renewals, 3) << "only 3 renewals come from the stream itself";
    EXPECT_EQ(ex.op.finishes, 1);
  }
  // The stream renews twice (before the file, before its first read); while
  // that read waits, the heartbeat's renewal and its retry are refused, and
  // the stream stops with that error before it renews again.
  Export ex;
  ex.add("a", "aaaa");
  ex.control.heartbeatMs = 5;
  // With retryMs set, a refused heartbeat renewal is retried once after 5 ms; both attempts fail
  // within the 150 ms read, which gives 2 + 2 = 4 renewals.
  ex.control.retryMs = 5;
  ex.op.refuseAfter = 2;
  ex.bucket.readDelayMs = 150;
  CollectingWriter out;
  EXPECT_EQ(ex.run(out), "workspace export expired");
  EXPECT_EQ(ex.op.renewals, 4);
  EXPECT_EQ(ex.op.finishes, 1);
}

}  // namespace
}  // namespace tavrine::runner
