// Measurements for the file service, driven by bench/fs/run.sh:
//   fs-bench gen-tree ROOT              the manifest tree: 4,000 files, ~1 GiB,
//                                       ignored folders and sensitive files
//   fs-bench manifest ROOT [THREADS]    one manifest: seconds, bytes hashed,
//                                       peak RSS
//   fs-bench read-all ROOT THREADS      read the manifest's files, no hashing
//   fs-bench sha-speed                  OpenSSL SHA-256 bytes/s on one core
//   fs-bench gen-wide ROOT N            N empty files in nested folders with
//                                       ignore files along the way
//   fs-bench scan ROOT                  one capped scan: seconds, files, complete
//   fs-bench read ROOT REL              fs_read's visibility check vs a walk
//                                       that looks for the same path
//   fs-bench ignore-match N             the ignore matcher alone: N generated
//                                       paths against a large ignore file and
//                                       a nested one, nanoseconds per path
//   fs-bench agent-edits ROOT N         N agent writes over existing files and
//                                       N agent deletes, interleaved in one
//                                       run (each durable before it answers):
//                                       milliseconds per call
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "shell/ignore.h"
#include "shell/scan.h"
#include "shell/writes.h"

namespace stdfs = std::filesystem;
using namespace tavrine::shell;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void write_bytes(const stdfs::path& p, size_t size, std::mt19937_64& rng) {
  stdfs::create_directories(p.parent_path());
  std::vector<char> buf(std::min<size_t>(size, 1 << 20));
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  size_t left = size;
  while (left > 0) {
    size_t n = std::min(left, buf.size());
    for (size_t i = 0; i < n; i += 8) {
      std::uint64_t v = rng();
      // Mostly text, so that the binary test sees both kinds.
      for (size_t k = 0; k < 8 && i + k < n; ++k) buf[i + k] = char('a' + (v >> (k * 8)) % 26);
    }
    if (::write(fd, buf.data(), n) != ssize_t(n)) std::abort();
    left -= n;
  }
  ::close(fd);
}

int gen_tree(const stdfs::path& root) {
  std::mt19937_64 rng(1216);
  std::uint64_t total = 0;
  const size_t FILES = 4000;
  for (size_t i = 0; i < FILES; ++i) {
    size_t size;
    if (i % 100 < 15)
      size = 1048576 + rng() % 1048577;  // 1 MiB .. 2 MiB
    else
      size = 1024 + rng() % 65536;
    std::string rel = "pkg" + std::to_string(i % 40) + "/mod" + std::to_string(i % 7) + "/f" + std::to_string(i) +
                      (i % 9 == 0 ? ".bin" : ".txt");
    write_bytes(root / rel, size, rng);
    total += size;
  }
  // Folders the walk prunes and files it hides: small, so the baseline
  // pipeline (which hashes everything) hashes essentially the same bytes.
  for (int i = 0; i < 200; ++i) write_bytes(root / "node_modules/dep" / std::to_string(i) / "index.js", 512, rng);
  for (int i = 0; i < 50; ++i) write_bytes(root / "out/gen" / (std::to_string(i) + ".o"), 512, rng);
  for (int i = 0; i < 20; ++i) write_bytes(root / "keys" / ("k" + std::to_string(i) + ".pem"), 256, rng);
  write_bytes(root / ".env", 64, rng);
  std::ofstream(root / ".gitignore") << "out/\n*.tmp\n";
  std::printf("generated %zu files, %.1f MiB\n", FILES, double(total) / 1048576);
  return 0;
}

int manifest(const stdfs::path& root, unsigned threads) {
  auto t = Clock::now();
  double cpu0 = cpu_seconds();
  ManifestResult m = workspace_manifest(root, threads);
  double s = seconds_since(t);
  double cpu = cpu_seconds() - cpu0;
  std::uint64_t hashed = 0;
  for (const auto& f : m.files)
    if (!f.sha256.empty()) hashed += f.size;
  std::printf("manifest_cpu_seconds %.4f\n", cpu);
  std::printf(
      "manifest_seconds %.4f\nmanifest_files %zu\nmanifest_bytes %llu\nmanifest_complete %d\n"
      "manifest_excluded %llu\npeak_rss_kib %ld\n",
      s, m.files.size(), (unsigned long long)hashed, m.complete ? 1 : 0, (unsigned long long)m.excluded.count,
      peak_rss_kib());
  return 0;
}

// Reads every file the manifest would hash, without hashing, on `threads`
// threads: the cost of getting the bytes out of the page cache.
int read_all(const stdfs::path& root, unsigned threads) {
  ScanResult scan = scan_workspace(root);
  auto t = Clock::now();
  std::atomic<size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  auto worker = [&] {
    std::vector<char> buf(256 * 1024);
    for (size_t i; (i = next.fetch_add(1)) < scan.files.size();) {
      int fd = ::open(scan.files[i].path.c_str(), O_RDONLY);
      ssize_t n;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += std::uint64_t(n);
      ::close(fd);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned k = 1; k < threads; ++k) pool.emplace_back(worker);
  worker();
  for (auto& th : pool) th.join();
  std::printf("read_seconds %.4f\nread_bytes %llu\n", seconds_since(t), (unsigned long long)bytes.load());
  return 0;
}

int sha_speed() {
  std::vector<char> buf(64 << 20, 'x');
  tavrine::Sha256 sha;
  auto t = Clock::now();
  int rounds = 0;
  while (seconds_since(t) < 0.5) {
    sha.update(buf.data(), buf.size());
    ++rounds;
  }
  double s = seconds_since(t);
  std::printf("sha_bytes_per_second %.0f\n", double(buf.size()) * rounds / s);
  return 0;
}

int gen_wide(const stdfs::path& root, size_t n) {
  // 200 top folders x 20 sub-folders x files; ignore files on the way.
  size_t made = 0;
  std::ofstream(root / ".gitignore") << "*.log\n/tmp/\n";
  for (size_t a = 0; made < n; ++a) {
    stdfs::path top = root / ("area" + std::to_string(a));
    for (size_t b = 0; b < 20 && made < n; ++b) {
      stdfs::path dir = top / ("part" + std::to_string(b)) / "src";
      stdfs::create_directories(dir);
      if (b == 0) std::ofstream(top / ".gitignore") << "gen/\n!keep.log\n";
      for (size_t c = 0; c < 50 && made < n; ++c, ++made) {
        int fd = ::open((dir / ("file" + std::to_string(c) + ".c")).c_str(), O_WRONLY | O_CREAT, 0644);
        ::close(fd);
      }
    }
  }
  std::printf("generated %zu files\n", made);
  return 0;
}

int scan(const stdfs::path& root) {
  auto t = Clock::now();
  ScanResult r = scan_workspace(root);
  std::printf("scan_seconds %.4f\nscan_files %zu\nscan_complete %d\n", seconds_since(t), r.files.size(),
              r.complete ? 1 : 0);
  return 0;
}

int read(const stdfs::path& root, const std::string& rel) {
  stdfs::path target = root / rel;
  auto t = Clock::now();
  const int reps = 1000;
  bool visible = false;
  for (int i = 0; i < reps; ++i) visible = is_visible_in_workspace(root, target);
  double path_s = seconds_since(t) / reps;
  t = Clock::now();
  bool met = false;
  walk_workspace(
      root,
      [&](const WalkEntry& e) {
        if (e.path == target) met = true;
        return !met;
      },
      [] {});
  double walk_s = seconds_since(t);
  t = Clock::now();
  std::string text = read_workspace_file(root, rel);
  double read_s = seconds_since(t);
  std::printf("read_visible %d\nwalk_met %d\nvisibility_seconds %.6f\nwalk_seconds %.4f\nfs_read_seconds %.6f\n",
              visible ? 1 : 0, met ? 1 : 0, path_s, walk_s, read_s);
  return visible == met ? 0 : 1;
}

// A .gitignore of the usual kinds of rules (names, extensions, anchored
// folders, "**" in every position, classes, negations), and paths of one to
// six components whose names sometimes hit them.
const char BENCH_IGNORE[] =
    "# build output\n"
    "node_modules/\n/build/\n/dist\nout/\n*.o\n*.a\n*.so\n*.so.[0-9]*\n*.pyc\n__pycache__/\n"
    "*.log\n!important.log\nlogs/**\n**/tmp/**\n**/.cache\n*.sw[op]\n*~\n.#*\n\\#*#\n"
    "/coverage/\ndocs/**/*.html\nsrc/**/generated/\n*.min.js\n*.map\n[Dd]ebug/\n[Rr]elease/\n"
    "x64/\n*.[Cc]ache\n!*.[Cc]ache/\n.idea/\n.vscode/*\n!.vscode/settings.json\n*.tmp\n"
    "/config/local.*\nthird_party/*/test/\n*.egg-info/\n.env*\n!.env.example\n[._]*.s[a-v][a-z]\n"
    "Thumbs.db\ndesktop.ini\n*.bak\n*.orig\ncmake-build-*/\n/vendor/**/*.md\n";
const char BENCH_NESTED[] = "*.gen.c\n/local/\n!keep.gen.c\n**/snap?/\n";

int ignore_match(size_t n) {
  const char* names[] = {"src",   "lib",           "main.c",      "util.o",   "index.js", "app.min.js", "README.md",
                         "logs",  "tmp",           "generated",   "docs",     "a.html",   "x.gen.c",    "keep.gen.c",
                         "Debug", "notes.txt",     ".env.local",  "data.bak", "test",     "vendor",     "pkg",
                         "x.log", "important.log", "cache.Cache", "snap1",    "local",    "deep",       "file.py"};
  std::mt19937 rng(1216);
  std::vector<std::string> paths;
  paths.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    size_t depth = 1 + rng() % 6;
    std::string p;
    for (size_t d = 0; d < depth; ++d) {
      if (d) p += '/';
      p += names[rng() % std::size(names)];
    }
    paths.push_back(std::move(p));
  }
  IgnoreStack stack;
  stack.push({"", IgnoreFile::parse(BENCH_IGNORE), IgnoreFile()});
  IgnoreStack nested = stack;
  nested.push({"src", IgnoreFile::parse(BENCH_NESTED), IgnoreFile()});
  size_t ignored = 0;
  auto t = Clock::now();
  double cpu0 = cpu_seconds();
  for (const auto& p : paths) {
    bool is_dir = p.size() % 3 == 0;
    const IgnoreStack& s = p.compare(0, 4, "src/") == 0 ? nested : stack;
    ignored += s.is_ignored(p, is_dir);
  }
  double cpu = cpu_seconds() - cpu0;
  double s = seconds_since(t);
  // CPU time is the figure to compare: on a loaded machine the wall time
  // mostly measures the other processes.
  std::printf("ignore_paths %zu\nignore_ignored %zu\nignore_ns_per_path %.1f\nignore_cpu_ns_per_path %.1f\n", n,
              ignored, s * 1e9 / double(n), cpu * 1e9 / double(n));
  return 0;
}

int agent_edits(const stdfs::path& root, size_t n) {
  const stdfs::path folder = root / "ws";
  stdfs::create_directories(folder);
  const std::string text(4096, 'x');
  for (size_t i = 0; i < n; ++i) {
    std::ofstream(folder / ("w" + std::to_string(i) + ".txt")) << text;
    std::ofstream(folder / ("d" + std::to_string(i) + ".txt")) << text;
  }
  const WorkspaceContext ctx{stdfs::canonical(folder), "benchroot", root / "snapshots"};
  double writes = 0, deletes = 0;
  for (size_t i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    workspace_write(ctx, "run", "w" + std::to_string(i) + ".txt", "changed");
    auto t1 = Clock::now();
    workspace_delete(ctx, "run", "d" + std::to_string(i) + ".txt", false);
    auto t2 = Clock::now();
    writes += std::chrono::duration<double>(t1 - t0).count();
    deletes += std::chrono::duration<double>(t2 - t1).count();
  }
  std::printf("edit_calls %zu\nwrite_ms_per_call %.3f\ndelete_ms_per_call %.3f\n", n, writes * 1e3 / double(n),
              deletes * 1e3 / double(n));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  if (cmd == "gen-tree" && argc == 3) return gen_tree(argv[2]);
  if (cmd == "manifest" && argc >= 3) return manifest(argv[2], argc > 3 ? unsigned(std::atoi(argv[3])) : 2);
  if (cmd == "sha-speed") return sha_speed();
  if (cmd == "read-all" && argc == 4) return read_all(argv[2], unsigned(std::atoi(argv[3])));
  if (cmd == "gen-wide" && argc == 4) return gen_wide(argv[2], size_t(std::atoll(argv[3])));
  if (cmd == "scan" && argc == 3) return scan(argv[2]);
  if (cmd == "read" && argc == 4) return read(argv[2], argv[3]);
  if (cmd == "ignore-match" && argc == 3) return ignore_match(size_t(std::atoll(argv[2])));
  if (cmd == "agent-edits" && argc == 4) return agent_edits(argv[2], size_t(std::atoll(argv[3])));
  std::fprintf(stderr, "unknown command\n");
  return 2;
}
