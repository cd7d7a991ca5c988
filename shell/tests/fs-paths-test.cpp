#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/errors.h"
#include "shell/paths.h"
#include "shell/tests/fs-test-util.h"

namespace tavrine::shell {
namespace {

using testing::TempDir;
using testing::write_file;

struct JoinCase {
  std::string rel;
  std::string expected;  // relative result, or the error text
  bool error;
};

TEST(SafeJoin, Table) {
  const std::string root = "/work/root";
  const JoinCase cases[] = {
      {"a/./b", "a/b", false},
      {"a//b/", "a/b", false},
      {"", "", false},
      {"./", "", false},
      // "\\" separates as "/" does, so the path reaches what its recorded
      // ("/"-only) form names.
      {"a\\b", "a/b", false},
      {"a\\.\\b\\\\c\\", "a/b/c", false},
      {"a\\..\\b", "path may not contain \"..\"", true},
      {"..\\x", "path may not contain \"..\"", true},
      {"\\etc\\passwd", "path must be relative to the session folder", true},
      {"\\\\server\\share", "path must be relative to the session folder", true},
      {"a/../b", "path may not contain \"..\"", true},
      {"..", "path may not contain \"..\"", true},
      {"a/..", "path may not contain \"..\"", true},
      {"/etc/passwd", "path must be relative to the session folder", true},
      {"//x", "path must be relative to the session folder", true},
      {std::string("a\0b", 3), "path may not contain NUL characters", true},
      {"...", "...", false},
      {"a/.../b", "a/.../b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    if (c.error) {
      EXPECT_THROW_TYPED_TEXT(Error, safe_join(root, c.rel), c.expected);
    } else {
      stdfs::path p = safe_join(root, c.rel);
      stdfs::path want = c.expected.empty() ? stdfs::path(root) : stdfs::path(root) / c.expected;
      EXPECT_EQ(p.lexically_normal(), want.lexically_normal());
      EXPECT_TRUE(path_starts_with(p, root));
    }
  }
}

TEST(MutationPath, RefusesTheRootItself) {
  for (std::string rel : {"", "  ", ".", " . ", "./", ".\\", "\t", "\xE3\x80\x80"}) {
    SCOPED_TRACE(rel);
    EXPECT_THROW_TYPED_TEXT(Error, mutation_path("/r", rel), "refusing to mutate the session folder");
  }
  EXPECT_THROW_TYPED_TEXT(Error, mutation_path("/r", "a/.."), "path may not contain \"..\"");
  EXPECT_EQ(mutation_path("/r", "x"), stdfs::path("/r/x"));
}

TEST(NormalizedRelativePath, StripsRootAndChecksUtf8) {
  EXPECT_EQ(normalized_relative_path("/r", "/r/a/b"), "a/b");
  EXPECT_EQ(normalized_relative_path("/r", "/r/sub\\x"), "sub/x");
  EXPECT_THROW_TYPED_TEXT(Error, normalized_relative_path("/r", "/rx/a"), "path escapes the session folder");
  EXPECT_THROW_TYPED_TEXT(Error, normalized_relative_path("/r", "/r/\xff"), "path is not valid UTF-8");
}

struct ReasonCase {
  std::string rel;
  std::optional<std::string> sensitive;
  std::optional<std::string> protect;
};

TEST(SensitiveAndProtected, Table) {
  const std::string env = "environment credentials", pkg = "package and registry credentials",
                    cred = "credential stores and private keys", sa = "service account credentials",
                    keys = "private keys and certificates", git = "version-control internals (.git)";
  const ReasonCase cases[] = {
      {".env", env, env},
      {"config/.ENV.Local", env, env},
      {".env.production", env, env},
      {".env.examples", env, env},
      {".env.example", std::nullopt, std::nullopt},
      {".env.local.sample", std::nullopt, std::nullopt},
      {".env.template", std::nullopt, std::nullopt},
      {".env.example-old", std::nullopt, std::nullopt},
      {".dev.vars", env, env},
      {".dev.vars.example", std::nullopt, std::nullopt},
      {".dev.vars.prod", env, env},
      {".envrc", std::nullopt, std::nullopt},
      {"a/.npmrc", pkg, pkg},
      {"_netrc", pkg, pkg},
      {".pypirc", pkg, pkg},
      {"deploy/id_rsa", cred, cred},
      {"deploy/id_rsa.pub", std::nullopt, std::nullopt},
      {"id_ed25519", cred, cred},
      {".git-credentials", cred, cred},
      {"secrets/.aws/credentials", cred, cred},
      {".aws/credentials", cred, cred},
      {"aws/credentials", std::nullopt, std::nullopt},
      {"x.aws/credentials", std::nullopt, std::nullopt},
      {"home/.kube/config", cred, cred},
      {".config/gcloud/application_default_credentials.json", cred, cred},
      {"keys/my-service_account-prod.json", sa, sa},
      {"Client_Secret_123.json", sa, sa},
      {"firebase-adminsdk-x.json", sa, sa},
      {"service_account.txt", std::nullopt, std::nullopt},
      {"certs/server.PEM", keys, keys},
      {"a.mobileprovision", keys, keys},
      {"key", std::nullopt, std::nullopt},
      {".git", std::nullopt, git},
      {".git/config", std::nullopt, git},
      {"src/.GIT/config", std::nullopt, git},
      {"sub/.git", std::nullopt, git},
      {"sub\\.git\\HEAD", std::nullopt, git},
      {".gitignore", std::nullopt, std::nullopt},
      {".github/workflows/ci.yml", std::nullopt, std::nullopt},
      {"x.git", std::nullopt, std::nullopt},
      {".gitx/a", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(sensitive_exclusion_reason(c.rel), c.sensitive);
    EXPECT_EQ(protected_mutation_reason(c.rel), c.protect);
  }
}

TEST(GuardedMutationPath, MessageNamesReasonAndPath) {
  EXPECT_THROW_TYPED_TEXT(Error, guarded_mutation_path("/r", "src/.GIT/config"),
                          "refusing to modify protected path (version-control internals (.git)): src/.GIT/config");
  EXPECT_THROW_TYPED_TEXT(Error, guarded_mutation_path("/r", "a//.env"),
                          "refusing to modify protected path (environment credentials): a/.env");
  EXPECT_THROW_TYPED_TEXT(Error, guarded_mutation_path("/r", "sub\\.git\\HEAD"),
                          "refusing to modify protected path (version-control internals (.git)): sub/.git/HEAD");
  EXPECT_EQ(guarded_mutation_path("/r", ".github/workflows/ci.yml"), stdfs::path("/r/.github/workflows/ci.yml"));
}

TEST(SafeTemplateVariant, Table) {
  EXPECT_TRUE(is_safe_template_variant(".env.example", ".env"));
  EXPECT_TRUE(is_safe_template_variant(".env.a_sample", ".env"));
  EXPECT_FALSE(is_safe_template_variant(".env", ".env"));
  EXPECT_FALSE(is_safe_template_variant(".envexample", ".env"));
  EXPECT_FALSE(is_safe_template_variant(".env.examples", ".env"));
}

TEST(SymlinkWalk, RefusesLinksOnTheWay) {
  TempDir dir;
  TempDir outside;
  const auto& root = dir.path();
  stdfs::create_directories(root / "real");
  stdfs::create_directory_symlink(outside.path(), root / "link");
  stdfs::create_symlink(root / "real", root / "inner");
  write_file(root / "real/f.txt", "x");
  stdfs::create_symlink(root / "real/f.txt", root / "real/lf");

  EXPECT_THROW_TYPED_TEXT(Error, ensure_no_symlink_escape(root, root / "link/file.txt", true),
                          "path may not pass through a symlink");
  EXPECT_THROW_TYPED_TEXT(Error, ensure_no_symlink_escape(root, root / "inner/f.txt", false),
                          "path may not pass through a symlink");
  // The target itself may be a link when the caller acts on the link.
  EXPECT_NO_THROW(ensure_no_symlink_escape(root, root / "link", false));
  EXPECT_THROW_TYPED_TEXT(Error, ensure_no_symlink_escape(root, root / "link", true),
                          "path may not pass through a symlink");
  EXPECT_THROW_TYPED_TEXT(Error, ensure_no_symlink_escape(root, root / "real/lf", true),
                          "path may not pass through a symlink");
  EXPECT_NO_THROW(ensure_no_symlink_escape(root, root / "real/missing/deeper", true));
  EXPECT_THROW_TYPED_TEXT(Error, ensure_no_symlink_escape(root, outside.path() / "x", true),
                          "path escapes the session folder");

  stdfs::create_directory_symlink(root, outside.path() / "rootlink");
  EXPECT_THROW_TYPED_TEXT(Error,
                          ensure_no_symlink_escape(outside.path() / "rootlink", outside.path() / "rootlink/a", true),
                          "session folder may not be a symlink");
  EXPECT_THROW_TYPED_TEXT(Error, validate_workspace_scan_root(outside.path() / "rootlink"),
                          "session folder does not exist");
  EXPECT_THROW_TYPED_TEXT(Error, validate_workspace_scan_root(root / "real/f.txt"), "session folder does not exist");
  EXPECT_NO_THROW(validate_workspace_scan_root(root));
}

}  // namespace
}  // namespace tavrine::shell
