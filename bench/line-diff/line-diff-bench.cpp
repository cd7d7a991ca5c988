// The line diff of two 2 MiB text files with scattered edits, against GNU
// `diff -u` on the same files. Both run as fresh processes that read the two
// files and produce the whole patch (GNU diff writes it to /dev/null), so
// wall time and peak RSS compare like with like; the best of several runs
// counts.
//   line-diff-bench [EDITS] [RUNS]   generate, measure, print the figures
//   line-diff-bench diff OLD NEW     one run of our diff (used by the above)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runner/workspace/line-diff.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string readFile(const fs::path& p) {
  std::string bytes(fs::file_size(p), '\0');
  std::ifstream in(p, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Source-like lines: indentation, a few repeated shapes (braces, blank
// lines, returns) and mostly distinct statements.
std::string sourceLine(std::mt19937_64& rng, std::size_t n) {
  switch (rng() % 10) {
    case 0: return "}";
    case 1: return "";
    case 2: return "    return result;";
    default: {
      std::string s(4 * (1 + rng() % 3), ' ');
      s += "value_" + std::to_string(n) + " = compute(item_" + std::to_string(rng() % 5000) + ", " +
           std::to_string(rng() % 100000) + ");";
      return s;
    }
  }
}

struct Files {
  std::vector<std::string> oldLines, newLines;
};

// About 2 MiB of lines, then `edits` changes spread evenly over the file,
// each replacing, inserting or deleting one to three lines.
Files generate(int edits) {
  std::mt19937_64 rng(42);
  Files f;
  std::size_t bytes = 0;
  for (std::size_t n = 0; bytes < 2 * 1024 * 1024 - 64; ++n) {
    f.oldLines.push_back(sourceLine(rng, n));
    bytes += f.oldLines.back().size() + 1;
  }
  const std::size_t stride = f.oldLines.size() / static_cast<std::size_t>(edits + 1);
  for (std::size_t i = 0; i < f.oldLines.size(); ++i) {
    if (i % stride != stride / 2) {
      f.newLines.push_back(f.oldLines[i]);
      continue;
    }
    const auto count = 1 + rng() % 3;
    switch (rng() % 3) {
      case 0:  // replace
        for (std::size_t k = 0; k < count; ++k) f.newLines.push_back("    edited(" + std::to_string(rng()) + ");");
        i += count - 1;
        break;
      case 1:  // insert before
        for (std::size_t k = 0; k < count; ++k) f.newLines.push_back("    added(" + std::to_string(rng()) + ");");
        f.newLines.push_back(f.oldLines[i]);
        break;
      default:  // delete
        i += count - 1;
        break;
    }
  }
  return f;
}

void writeLines(const fs::path& p, const std::vector<std::string>& lines) {
  std::ofstream out(p, std::ios::binary);
  for (const auto& l : lines) out << l << '\n';
}

struct Measured {
  double seconds;
  double cpuSeconds;  // user + system
  long peakRssKib;
  int status;
};

// Runs argv as a child with stdout and stderr to /dev/null: wall time, the
// child's CPU time, peak RSS and exit status.
Measured spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return {secondsSince(start), cpu, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// One run of our diff: read both files, build the whole patch, and report
// the diff's own time and the patch's size on stderr.
int runOurs(const char* oldPath, const char* newPath) {
  const auto a = readFile(oldPath);
  const auto b = readFile(newPath);
  tavrine::runner::UnifiedDiffOptions options;
  options.maxPatchChars = std::numeric_limits<std::size_t>::max();
  const auto start = Clock::now();
  const auto d = tavrine::runner::unifiedDiff(a, b, options);
  std::fprintf(stderr, "diff_seconds %.6f patch_bytes %zu\n", secondsSince(start), d.patch.size());
  return d.patch.empty() ? 2 : 1;  // like diff: 1 when the files differ
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "diff") return runOurs(argv[2], argv[3]);
  const int edits = argc > 1 ? std::atoi(argv[1]) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;

  char dirTemplate[] = "/tmp/tavrine-line-diff-bench-XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const fs::path dir = dirTemplate;
  const auto files = generate(edits);
  writeLines(dir / "old.txt", files.oldLines);
  writeLines(dir / "new.txt", files.newLines);
  const auto oldPath = (dir / "old.txt").string(), newPath = (dir / "new.txt").string();

  // The patch sizes, once each, for the record.
  std::system(("'" + std::string(argv[0]) + "' diff '" + oldPath + "' '" + newPath + "' 2>'" +
               (dir / "ours.info").string() + "'")
                  .c_str());
  std::system(("diff -u '" + oldPath + "' '" + newPath + "' >'" + (dir / "gnu.patch").string() + "'").c_str());

  // Warm the page cache and both programs.
  spawn({"diff", "-u", oldPath, newPath});
  spawn({argv[0], "diff", oldPath, newPath});
  // Interleaved, so a burst of load from elsewhere hits both.
  const double inf = std::numeric_limits<double>::max();
  Measured gnu{inf, inf, 0, 0}, ours = gnu;
  for (int i = 0; i < runs; ++i) {
    auto g = spawn({"diff", "-u", oldPath, newPath});
    auto o = spawn({argv[0], "diff", oldPath, newPath});
    gnu = {std::min(gnu.seconds, g.seconds), std::min(gnu.cpuSeconds, g.cpuSeconds),
           std::max(gnu.peakRssKib, g.peakRssKib), g.status};
    ours = {std::min(ours.seconds, o.seconds), std::min(ours.cpuSeconds, o.cpuSeconds),
            std::max(ours.peakRssKib, o.peakRssKib), o.status};
  }

  std::printf("files: %.2f MiB -> %.2f MiB, %zu -> %zu lines, %d edit sites\n",
              static_cast<double>(fs::file_size(oldPath)) / 1048576,
              static_cast<double>(fs::file_size(newPath)) / 1048576, files.oldLines.size(), files.newLines.size(),
              edits);
  std::printf("ours:     %s", readFile(dir / "ours.info").c_str());
  std::printf("GNU diff: patch_bytes %ju\n", static_cast<std::uintmax_t>(fs::file_size(dir / "gnu.patch")));
  std::printf("GNU diff -u:  %.4f s wall, %.4f s CPU, peak RSS %.1f MiB (exit %d)\n", gnu.seconds, gnu.cpuSeconds,
              static_cast<double>(gnu.peakRssKib) / 1024, gnu.status);
  std::printf("unifiedDiff:  %.4f s wall, %.4f s CPU, peak RSS %.1f MiB (exit %d)\n", ours.seconds, ours.cpuSeconds,
              static_cast<double>(ours.peakRssKib) / 1024, ours.status);
  std::printf("ratio ours/GNU: %.2fx wall, %.2fx CPU (target <= 2x), %.2fx peak RSS; best of %d interleaved runs\n",
              ours.seconds / gnu.seconds, ours.cpuSeconds / gnu.cpuSeconds,
              static_cast<double>(ours.peakRssKib) / static_cast<double>(gnu.peakRssKib), runs);
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load average: %s\n", load.c_str());
  fs::remove_all(dir);
  return 0;
}
