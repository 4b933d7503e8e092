/*
 * Checks the config file code from bytes to disk. EncodeConfig must give exact JSON text, and
 * LoadConfig and DecodeConfig must accept or refuse given texts with fixed error wording.
 * SaveConfig must create its directories and file with owner-only modes and leave the previous
 * file whole when a write fails or the writer is killed. Tests that need a resource limit, a mount
 * or SIGKILL fork a child or mount a tmpfs, then inspect the file from the test process. TempNames
 * is the shared check that nothing named like a temporary file remains beside the target. The path
 * rules come last, driven through ScopedEnv.
 */
#include "settings/config.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <random>

#include "testutil.h"

namespace olvek::settings {
namespace {

using olvek::testing::ModeOf;
using olvek::testing::ReadText;
using olvek::testing::ScopedEnv;
using olvek::testing::TempDir;
using olvek::testing::WriteText;

// Names in `dir` that look like our temporary files.
std::vector<std::string> TempNames(const std::string& dir) {
  std::vector<std::string> out;
  // When opendir fails, for instance on a missing directory, the list stays empty, so the
  // emptiness checks below pass in that case too.
  if (DIR* d = opendir(dir.c_str())) {
    // readdir returns nullptr at the end of the listing. "." and ".." are read as well but never
    // match the prefix.
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // Only the prefix is compared, so a leftover with any suffix after ".config-" is caught.
      if (n.starts_with(".config-")) out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

// Members are written only when non-empty and always in the order url, gate, tenant, ca, key,
// indented two spaces. An empty config is just "{}" with no newline.
TEST(ConfigEncode, Bytes) {
  static const struct {
    const char* name;
    Config c;
    // The exact expected text. In the invalid UTF-8 case, "k\xff\xfe" "x\xc3" becomes k, two
    // U+FFFD escapes, x, and a third escape for the lead byte \xc3 that ends the string, while
    // valid non-ASCII such as "caf\xc3\xa9" passes through raw.
    std::string want;
  } kCases[] = {
      {"empty", {}, "{}"},
      {"tenant and key",
       {.tenant = "acme", .key = "/k"},
       "{\n  \"tenant\": \"acme\",\n  \"key\": \"/k\"\n}"},
      {"all five in order",
       {.url = "https://p", .gate = "g:22", .tenant = "t", .ca = "~/ca", .key = "k"},
       "{\n  \"url\": \"https://p\",\n  \"gate\": \"g:22\",\n  \"tenant\": \"t\",\n"
       "  \"ca\": \"~/ca\",\n  \"key\": \"k\"\n}"},
      {"html characters",
       {.url = "https://p/?a=1&b=<2>"},
       "{\n  \"url\": \"https://p/?a=1\\u0026b=\\u003c2\\u003e\"\n}"},
      {"line and paragraph separators",
       {.tenant = "a\u2028b\u2029c"},
       "{\n  \"tenant\": \"a\\u2028b\\u2029c\"\n}"},
      {"quotes, backslashes, controls",
       {.ca = "a\"b\\c\nd\te\x01"},
       "{\n  \"ca\": \"a\\\"b\\\\c\\nd\\te\\u0001\"\n}"},
      {"invalid utf-8",
       {.key = "k\xff\xfe"
               "x\xc3"},
       "{\n  \"key\": \"k\\ufffd\\ufffdx\\ufffd\"\n}"},
      {"non-ascii kept", {.tenant = "caf\xc3\xa9"}, "{\n  \"tenant\": \"caf\xc3\xa9\"\n}"},
  };
  // All cases share one test, so SCOPED_TRACE adds the case name to each failure message.
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(EncodeConfig(tc.c), tc.want);
  }
}

// Known member names match whatever their letter case. Duplicates apply in order, so a later
// string replaces an earlier one while a later null leaves it. Unknown members of any type or
// depth are skipped. A known member holding anything but a string or null fails the whole load.
// The kelvin literal is split before "ey" so that e is not read as part of the hex escape.
TEST(ConfigLoad, Contents) {
  static const struct {
    const char* name;
    std::string text;
    // Compared only when ok is true; the refused cases leave it empty.
    Config want;  // when ok
    bool ok;
  } kCases[] = {
      {"extra member ignored", R"({"URL": "x", "extra": 5})", {.url = "x"}, true},
      {"case variants",
       R"({"Url":"u","GATE":"g","Tenant":"t","cA":"c","KEY":"k"})",
       {.url = "u", .gate = "g", .tenant = "t", .ca = "c", .key = "k"},
       true},
      {"exact match beats later fold", R"({"url":"a","URL":"b"})", {.url = "b"}, true},
      {"duplicates in order", R"({"tenant":"a","tenant":"b"})", {.tenant = "b"}, true},
      {"null keeps earlier", R"({"tenant":"a","tenant":null})", {.tenant = "a"}, true},
      {"null alone", R"({"tenant":null})", {}, true},
      {"literal null", "null", {}, true},
      {"white space around", " \n\t{\"key\":\"k\"}\r\n ", {.key = "k"}, true},
      {"unknown member of any type", R"({"x":{"y":[1,{"z":null}]},"ca":"c"})", {.ca = "c"}, true},
      {"known_hosts ignored", R"({"known_hosts":"/kh","key":"k"})", {.key = "k"}, true},
      {"underscore is a character", R"({"ca_":"x"})", {}, true},
      {"kelvin sign folds to k",
       "{\"\xe2\x84\xaa"
       "ey\":\"k\"}",
       {.key = "k"},
       true},
      {"invalid utf-8 reads as U+FFFD",
       "{\"tenant\":\"a\xff\"}",
       {.tenant = "a\xef\xbf\xbd"},
       true},
      {"escapes decoded", R"({"url":"a\u0026b\n"})", {.url = "a&b\n"}, true},
      {"number", R"({"tenant": 5})", {}, false},
      {"boolean", R"({"url": true})", {}, false},
      {"object", R"({"gate": {}})", {}, false},
      {"array", R"({"ca": ["x"]})", {}, false},
      {"wrong type after a good member", R"({"url":"u","key":1})", {}, false},
      {"trailing data", R"({"url":"u"} {})", {}, false},
      {"trailing garbage", R"({"url":"u"}x)", {}, false},
      {"empty", "", {}, false},
      {"only white space", "  \n", {}, false},
      {"not json", "url = x", {}, false},
      {"truncated", R"({"url":"u")", {}, false},
      {"top-level array", "[]", {}, false},
      {"top-level string", "\"x\"", {}, false},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), {}, false},
      // Other members are ignored whatever they hold: any depth, any number,
      // any escape.
      {"deeply nested member",
       "{\"x\":" + std::string(50000, '[') + std::string(50000, ']') + "}",
       {},
       true},
      {"number out of range", R"({"url":"u","extra":1e999})", {.url = "u"}, true},
      {"lone surrogate elsewhere", R"({"x":"\ud800","tenant":"t"})", {.tenant = "t"}, true},
      {"lone surrogate read", R"({"tenant":"a\udc00"})", {.tenant = "a\xef\xbf\xbd"}, true},
  };
  // One directory and one file serve every case; each case overwrites the file, so each load sees
  // only its own text.
  TempDir dir;
  const std::string path = dir / "config.json";
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    WriteText(path, tc.text);
    auto got = LoadConfig(path);
    if (tc.ok) {
      // gtest evaluates the streamed message only when the assertion fails, so error() is read
      // only when got holds no value.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Every decode failure, whatever its kind, carries this one prefix with the path and the
      // advice. The decoder's own error is kept as the cause checked next.
      EXPECT_TRUE(got.error().text().starts_with(
          path + ": not readable as an olvek config (delete it and run 'olvek init'): "))
          << got.error().text();
      EXPECT_NE(got.error().cause(), nullptr);
    }
  }
}

TEST(ConfigLoad, HugeFileIsUnreadableNotACrash) {
  TempDir dir;
  // Broken JSON just under the bound is read and refused as a config; over
  // the bound it is not read at all.  The decoder copes with either size.
  static const struct {
    size_t filler;
    bool over_bound;
  } kCases[] = {{(1 << 20) - 16, false}, {8 << 20, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.filler);
    const std::string path = dir / "c.json";
    // The text always ends after a comma with the object unclosed, so it is broken JSON whatever
    // the filler size.
    std::string text = "{\"url\":\"" + std::string(c.filler, 'a') + "\",";
    WriteText(path, text);
    auto got = LoadConfig(path);
    ASSERT_FALSE(got.has_value());
    if (c.over_bound) {
      // Over the bound, the refusal comes from the read itself, before any decoding, so the "not
      // readable" prefix is absent.
      EXPECT_EQ(got.error().text(), "read " + path +
                                        ": over the 1 MiB limit for a configuration file: check "
                                        "that this is the right file");
    } else {
      EXPECT_NE(got.error().text().find("not readable as an olvek config"), std::string::npos);
    }
    // DecodeConfig receives the text directly with no size bound, so even the 8 MiB text reaches
    // the decoder and must be refused without a crash.
    EXPECT_FALSE(DecodeConfig(text).has_value());
  }
}

TEST(ConfigLoad, FileSystemCases) {
  TempDir dir;
  // Missing: empty and no error.
  auto missing = LoadConfig(dir / "none.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, Config{});

  // A directory: the read error, unchanged.
  auto isdir = LoadConfig(dir.path());
  ASSERT_FALSE(isdir.has_value());
  // A directory opens but fails on read, so the text names the read step and carries the path
  // unchanged.
  EXPECT_EQ(isdir.error().text(), "read " + dir.path() + ": is a directory");

  // A part of the path that is not a directory.
  WriteText(dir / "file", "x");
  auto notdir = LoadConfig(dir / "file/config.json");
  ASSERT_FALSE(notdir.has_value());
  // Opening through a regular file fails with ENOTDIR, reported on the open step with the full
  // requested path.
  EXPECT_EQ(notdir.error().text(), "open " + (dir / "file/config.json") + ": not a directory");

  // No permission (root reads anything, so only as another user).
  if (geteuid() != 0) {
    WriteText(dir / "secret.json", "{}");
    // Mode 0 removes every permission bit, so open is refused for a non-root owner.
    chmod((dir / "secret.json").c_str(), 0);
    auto denied = LoadConfig(dir / "secret.json");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().text(), "open " + (dir / "secret.json") + ": permission denied");
  }
}

TEST(ConfigSave, WritesAtomicallyWithMode0600) {
  TempDir dir;
  const std::string path = dir / "sub/deeper/config.json";
  // With umask 0 nothing is masked, so the 0700 and 0600 seen below are the modes SaveConfig
  // itself chose, not narrowed ones.
  mode_t old = umask(0);
  auto st = SaveConfig(path, {.url = "https://a&b"});
  umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(ModeOf(dir / "sub"), 0700u);
  EXPECT_EQ(ModeOf(dir / "sub/deeper"), 0700u);
  EXPECT_EQ(ReadText(path), "{\n  \"url\": \"https://a\\u0026b\"\n}\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  // A second save replaces the contents; an earlier wider mode does not survive.
  chmod(path.c_str(), 0644);
  // A umask of 0777 would leave a newly created file with no permission bits at all, so the 0600
  // checked below can only come from an explicit mode change, and the earlier 0644 is gone as
  // well.
  old = umask(0777);
  st = SaveConfig(path, {});
  umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(ReadText(path), "{}\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  // After two successful saves, no temporary file remains in the target directory.
  EXPECT_TRUE(TempNames(dir / "sub/deeper").empty());

  auto back = LoadConfig(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Config{});
}

TEST(ConfigSave, RoundTrip) {
  TempDir dir;
  // Every value needs escaping or careful decoding: <, > and &, U+2028, quotes, a trailing
  // backslash, and the brackets of an IPv6 gate.
  const Config c{.url = "https://p/x?a=<1>&b",
                 .gate = "[::1]:2222",
                 .tenant = "t\u2028",
                 .ca = "~/ca \"q\"",
                 .key = "k\\"};
  ASSERT_TRUE(SaveConfig(dir / "c.json", c).has_value());
  auto back = LoadConfig(dir / "c.json");
  ASSERT_TRUE(back.has_value());
  // Equality shows that each escape EncodeConfig writes is undone by LoadConfig.
  EXPECT_EQ(*back, c);
}

TEST(ConfigSave, DirectoryThatCannotBeCreated) {
  TempDir dir;
  // A regular file stands where a parent directory must be created.
  WriteText(dir / "blocker", "x");
  auto st = SaveConfig(dir / "blocker/sub/config.json", {.url = "u"});
  ASSERT_FALSE(st.has_value());
  // The error names the mkdir step on the blocking path, not the deeper directory.
  EXPECT_EQ(st.error().text(), "mkdir " + (dir / "blocker") + ": not a directory");
  // The blocking file's contents are left untouched.
  EXPECT_EQ(ReadText(dir / "blocker"), "x");
}

// Save under a file-size limit: the write fails, the old file stays and no
// temporary file is left behind.
TEST(ConfigSave, WriteFailureLeavesOldFile) {
  TempDir dir;
  const std::string path = dir / "config.json";
  const std::string old = "{\n  \"url\": \"old\"\n}\n";
  WriteText(path, old);
  // The file-size limit and the ignored signal must apply only to a child, so they cannot affect
  // the test process or later tests.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Past RLIMIT_FSIZE the kernel sends SIGXFSZ, which by default ends the process. Ignoring it
    // makes the write fail with EFBIG ("file too large") instead.
    signal(SIGXFSZ, SIG_IGN);
    // An 8-byte limit is far below the length of the new encoding, so the write of the new
    // contents is refused.
    struct rlimit rl = {8, 8};
    setrlimit(RLIMIT_FSIZE, &rl);
    auto st = SaveConfig(path, {.url = "a value long enough to pass the limit"});
    // _exit skips the child's copy of gtest teardown and atexit handlers. The exit status carries
    // the verdict: 0 only for a failed save whose text names the size limit.
    _exit(!st.has_value() && st.error().text().find(": file too large") != std::string::npos ? 0
                                                                                             : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The outcome is read from the child's exit status, since its own assertions would not reach the
  // parent.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The previous contents survive the failed save, and no temporary file is left in the directory.
  EXPECT_EQ(ReadText(path), old);
  EXPECT_TRUE(TempNames(dir.path()).empty());
}

// A tiny tmpfs: full, then read-only.  Needs the right to mount (root).
TEST(ConfigSave, FullAndReadOnlyFileSystems) {
  TempDir dir;
  const std::string mnt = dir / "mnt";
  mkdir(mnt.c_str(), 0700);
  // Mounting a tmpfs needs privilege. Without it the test goes to OLVEK_SKIP_OR_FAIL with the
  // reason and errno text.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    const std::string why = std::string("cannot mount a tmpfs (needs root): ") + strerror(errno);
    OLVEK_SKIP_OR_FAIL(why);
  }
  // The destructor detaches the mount even when an ASSERT ends the test early. MNT_DETACH lets the
  // unmount proceed while files are still open.
  struct Unmount {
    std::string m;
    ~Unmount() { umount2(m.c_str(), MNT_DETACH); }
  } unmount{mnt};

  const std::string path = mnt + "/config.json";
  const std::string old = "{\n  \"tenant\": \"old\"\n}\n";
  WriteText(path, old);
  {
    // Fill the file system to the last block.
    std::ofstream fill(mnt + "/fill", std::ios::binary);
    // Up to 64 blocks of 4096 bytes, 256 KiB in all, against a 64 KiB file system. The loop stops
    // at the first write that fails, once the file system is full.
    std::string block(4096, 'x');
    for (int i = 0; i < 64 && fill.write(block.data(), static_cast<std::streamsize>(block.size()));
         ++i) {
    }
  }
  // On the full file system, the new contents cannot be written, and the error must carry ENOSPC's
  // text.
  auto full = SaveConfig(path, {.tenant = "new"});
  ASSERT_FALSE(full.has_value());
  EXPECT_NE(full.error().text().find("no space left on device"), std::string::npos)
      << full.error().text();
  EXPECT_EQ(ReadText(path), old);
  EXPECT_TRUE(TempNames(mnt).empty());

  // Space is freed before the remount, so the next failure can only come from the read-only flag
  // and not from lack of space.
  unlink((mnt + "/fill").c_str());
  // MS_REMOUNT keeps the files of the mount, so the old config is still present to compare
  // against.
  ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0)
      << strerror(errno);
  auto ro = SaveConfig(path, {.tenant = "new"});
  ASSERT_FALSE(ro.has_value());
  EXPECT_NE(ro.error().text().find("read-only file system"), std::string::npos)
      << ro.error().text();
  EXPECT_EQ(ReadText(path), old);
  EXPECT_TRUE(TempNames(mnt).empty());
}

// A writer killed at random moments never leaves a half-written file: the
// target always holds one of the complete versions.
TEST(ConfigSave, KilledWriterNeverLeavesHalfAFile) {
  TempDir dir;
  const std::string path = dir / "config.json";
  // The two versions differ in length and in contents, 3000 against 5000 bytes of URL, so a partly
  // written file matches neither.
  const Config a{.url = std::string(3000, 'a'), .tenant = "A"};
  const Config b{.url = std::string(5000, 'b'), .key = "B"};
  ASSERT_TRUE(SaveConfig(path, a).has_value());
  // Each expected text is the encoding plus the newline that SaveConfig adds.
  const std::string want_a = EncodeConfig(a) + "\n", want_b = EncodeConfig(b) + "\n";
  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 rng(42);
  for (int round = 0; round < 300; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child saves b, a, b, and so on forever, so at any moment it may be in the middle of a
      // save; it ends only when killed.
      for (int i = 0;; ++i) (void)SaveConfig(path, i % 2 ? a : b);
    }
    // The random delay of 0 to 3000 microseconds lands the kill at varied points within a save.
    usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(rng));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string got = ReadText(path);
    // After each kill, the file must equal one complete version, byte for byte.
    ASSERT_TRUE(got == want_a || got == want_b)
        << "round " << round << ": " << got.size() << " bytes";
  }
}

TEST(ConfigPath, Rules) {
  {
    // A set OLVEK_CONFIG is used as given, even when relative, and even when HOME is unset.
    ScopedEnv cfg("OLVEK_CONFIG", "rel/c.json"), home("HOME", std::nullopt);
    auto p = ConfigPath();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, "rel/c.json");
  }
  {
    // An empty OLVEK_CONFIG counts as unset. The trailing slash in HOME gives no doubled slash:
    // "/home/u/" becomes "/home/u/.olvek/config.json".
    ScopedEnv cfg("OLVEK_CONFIG", ""), home("HOME", "/home/u/");
    auto p = ConfigPath();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, "/home/u/.olvek/config.json");
  }
  {
    // An empty HOME counts as undefined, and ConfigFromDisk passes the same error through
    // unchanged.
    ScopedEnv cfg("OLVEK_CONFIG", std::nullopt), home("HOME", "");
    auto p = ConfigPath();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), "$HOME is not defined");
    auto c = ConfigFromDisk();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().text(), "$HOME is not defined");
  }
}

}  // namespace
}  // namespace olvek::settings
