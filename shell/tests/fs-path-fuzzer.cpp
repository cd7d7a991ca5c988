// libFuzzer target over the path guards (build: cmake --build BUILD --target
// fs-path-fuzzer; run: fs-path-fuzzer -max_total_time=60). Same property as
// fs-path-fuzz-test: nothing that passes the checks reaches outside the root.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/errors.h"
#include "shell/paths.h"

namespace stdfs = std::filesystem;
using namespace tavrine::shell;

static stdfs::path g_root;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (stdfs::temp_directory_path() / "tavrine-fuzz-XXXXXX").string();
  g_root = stdfs::canonical(::mkdtemp(tmpl.data()));
  stdfs::path outside = g_root.parent_path() / (g_root.filename().string() + "-outside");
  stdfs::create_directories(outside);
  stdfs::create_directories(g_root / "d1/d2");
  std::error_code ec;
  stdfs::create_directory_symlink(outside, g_root / "out", ec);
  stdfs::create_directory_symlink("..", g_root / "d1/up", ec);
  stdfs::create_directory_symlink("/", g_root / "d1/d2/top", ec);
  stdfs::create_symlink("nowhere", g_root / "dangling", ec);
  std::atexit([] {
    std::error_code e;
    stdfs::remove_all(g_root.parent_path() / (g_root.filename().string() + "-outside"), e);
    stdfs::remove_all(g_root, e);
  });
  return 0;
}

static bool inside(const stdfs::path& p) { return strip_path_prefix(p, g_root).has_value(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string rel(reinterpret_cast<const char*>(data), size);
  stdfs::path p;
  try {
    p = safe_join(g_root.string(), rel);
  } catch (const tavrine::Error&) {
    return 0;
  }
  if (!inside(p) || p.native().find('\0') != std::string::npos) std::abort();
  try {
    stdfs::path m = mutation_path(g_root, rel);
    if (strip_path_prefix(m, g_root)->empty()) std::abort();
    guarded_mutation_path(g_root, rel);
    if (protected_mutation_reason(normalized_relative_path(g_root, m))) std::abort();
  } catch (const tavrine::Error&) {
  }
  for (bool check_target : {true, false}) {
    try {
      ensure_no_symlink_escape(g_root, p, check_target);
    } catch (const tavrine::Error&) {
      continue;
    }
    bool is_root = strip_path_prefix(p, g_root)->empty();
    std::error_code ec;  // a name too long for the system reaches nothing
    stdfs::path reached = stdfs::weakly_canonical(check_target || is_root ? p : p.parent_path(), ec);
    if (!ec && !inside(reached)) std::abort();
  }
  return 0;
}
