// WeChat settings: masking, the localhost rule, and the read-modify-write of the configuration
// file (members kept, order, permissions, concurrent saves).
#include "admin/wechat.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "admin/guard.h"
#include "core/json.h"

namespace ht::admin {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A path that cannot be opened gives an empty string instead of a
// failure.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's contents with exactly this text, creating the file if it is missing.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Returns only the permission bits, with the file type and the setuid, setgid and sticky bits
// masked off. A failed stat leaves st zeroed, so the result is 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Gives each test a fresh directory made by mkdtemp and removes it, with everything in it,
// afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ht-admin-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Secrets of one to four characters become four stars alone. Longer ones keep two characters at
// each end around four stars, whatever their length, so the 32-character case masks to "3d****26".
// Empty stays empty.
TEST(MaskSecret, KeepsOnlyTheEnds) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"a", "****"},
      {"abcd", "****"},
      {"abcde", "ab****de"},
      {"abcdef", "ab****ef"},
      {"3d0123456789abcdef0123456789ab26", "3d****26"},
  };
  for (auto& c : cases) EXPECT_EQ(maskSecret(c.in), c.want) << c.in;
}

TEST(AllowLocalhost, OnlyTheLoopbackPeerWithoutForwardingHeaders) {
  struct {
    std::string peer;
    http::Headers headers;
    bool want;
  } cases[] = {
      {"127.0.0.1:50000", {}, true},
      {"[::1]:50000", {}, true},
      {"localhost:80", {}, true},
      {"127.0.0.2:50000", {}, false},
      {"10.0.0.7:50000", {}, false},
      {"[::ffff:10.0.0.7]:1", {}, false},
      {"[fe80::1]:50000", {}, false},
      {"", {}, false},
      // A proxy on this machine connects from loopback; what it forwards may come from anywhere.
      {"127.0.0.1:50000", {{"X-Forwarded-For", "127.0.0.1"}}, false},
      {"127.0.0.1:50000", {{"x-real-ip", "127.0.0.1"}}, false},
      {"[::1]:50000", {{"Forwarded", "for=127.0.0.1"}}, false},
      {"127.0.0.1:50000", {{"X-Forwarded-For", ""}}, false},
      // Forwarding headers never let a remote peer in.
      {"203.0.113.9:443", {{"X-Forwarded-For", "127.0.0.1"}}, false},
  };
  for (auto& c : cases) {
    http::Request r;
    r.remoteAddr = c.peer;
    r.headers = c.headers;
    // Every case gets a loopback Host, so the verdict depends only on the peer and the forwarding
    // headers.
    r.headers.emplace_back("Host", "127.0.0.1:8080");
    EXPECT_EQ(allowLocalhost(r), c.want) << c.peer << " with " << c.headers.size() << " header(s)";
  }
}

// A loopback peer is not enough: a page of any site the operator's browser shows can send requests
// to 127.0.0.1, and a rebound DNS name lets it read the answers.
TEST(AllowLocalhost, RefusesWhatAWebPageOfAnotherSiteSends) {
  // local is the expected allowLocalhost verdict and json the expected allowLocalJSON verdict. In
  // every case json is true only where local is. For methods other than POST, json equals local
  // whatever the Content-Type. In Host, any 127.x.y.z is accepted but a port must be all digits.
  struct {
    std::string method, host, origin, fetchSite, contentType;
    bool local, json;
  } cases[] = {
      // The console's own pages and scripts, and command-line tools.
      {"GET", "127.0.0.1:8080", "", "", "", true, true},
      {"GET", "localhost:8080", "", "same-origin", "", true, true},
      {"GET", "LOCALHOST", "", "none", "", true, true},
      {"GET", "127.8.9.10", "", "", "", true, true},
      {"GET", "[::1]:8080", "", "", "", true, true},
      {"GET", "[::1]", "", "", "", true, true},
      {"POST", "127.0.0.1:8080", "http://127.0.0.1:8080", "same-origin", "application/json", true, true},
      {"POST", "localhost:8080", "https://localhost:8080", "", "application/json; charset=utf-8", true, true},
      {"POST", "[::1]:8080", "http://[::1]:8080", "", "Application/JSON", true, true},
      // DNS rebinding: the name of the attacker's site points at 127.0.0.1.
      {"GET", "evil.example:8080", "", "same-origin", "", false, false},
      {"GET", "127.0.0.1.evil.example", "", "", "", false, false},
      {"GET", "localhost.evil.example", "", "", "", false, false},
      {"GET", "", "", "", "", false, false},
      {"GET", "128.0.0.1:8080", "", "", "", false, false},
      {"GET", "[::2]:8080", "", "", "", false, false},
      {"GET", "[::1]x", "", "", "", false, false},
      {"GET", "127.0.0.1:80x", "", "", "", false, false},
      {"GET", "127.0.0.1:", "", "", "", false, false},
      // Another site's page: by its fetch metadata or by its origin.
      {"GET", "127.0.0.1:8080", "", "cross-site", "", false, false},
      {"GET", "127.0.0.1:8080", "", "same-site", "", false, false},
      {"POST", "127.0.0.1:8080", "https://evil.example", "", "application/json", false, false},
      {"POST", "127.0.0.1:8080", "null", "", "application/json", false, false},
      {"POST", "127.0.0.1:8080", "", "", "application/json", true, true},
      {"POST", "127.0.0.1:8080", "file://", "", "application/json", false, false},
      {"POST", "127.0.0.1:8080", "http://127.0.0.1.evil.example", "", "application/json", false, false},
      {"POST", "127.0.0.1:8080", "http://127.0.0.1:8080/x", "", "application/json", false, false},
      // Bodies a page may send without a preflight are no JSON request of the console.
      {"POST", "127.0.0.1:8080", "", "", "text/plain", true, false},
      {"POST", "127.0.0.1:8080", "", "", "text/plain; charset=application/json", true, false},
      {"POST", "127.0.0.1:8080", "", "", "application/x-www-form-urlencoded", true, false},
      {"POST", "127.0.0.1:8080", "", "", "multipart/form-data; boundary=x", true, false},
      {"POST", "127.0.0.1:8080", "", "", "", true, false},
      {"POST", "127.0.0.1:8080", "", "", "application/jsonx", true, false},
      // Only a POST carries a body the endpoints read.
      {"PUT", "127.0.0.1:8080", "", "", "", true, true},
  };
  // The peer is always loopback here, so only the method, Host, Origin, Sec-Fetch-Site and
  // Content-Type decide. An empty field is left out as a header rather than sent empty.
  for (auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.remoteAddr = "127.0.0.1:50000";
    if (!c.host.empty()) r.headers.emplace_back("Host", c.host);
    if (!c.origin.empty()) r.headers.emplace_back("Origin", c.origin);
    if (!c.fetchSite.empty()) r.headers.emplace_back("Sec-Fetch-Site", c.fetchSite);
    if (!c.contentType.empty()) r.headers.emplace_back("Content-Type", c.contentType);
    std::string what = c.method + " Host=" + c.host + " Origin=" + c.origin +
                       " Sec-Fetch-Site=" + c.fetchSite + " Content-Type=" + c.contentType;
    EXPECT_EQ(allowLocalhost(r), c.local) << what;
    EXPECT_EQ(allowLocalJSON(r), c.json) << what;
  }
}

// The environment lookup is passed in as a function. An empty CONFIG_FILE falls back to
// configs/<name>.json, where name is the one given to DefaultConfig.
TEST(WechatConfigPath, ConfigFileOrTheEnvironmentsFile) {
  config::Config cfg = config::DefaultConfig("prod");
  EXPECT_EQ(wechatConfigPath(cfg, [](const std::string&) { return std::string(); }), "configs/prod.json");
  EXPECT_EQ(
      wechatConfigPath(cfg, [](const std::string& k) { return k == "CONFIG_FILE" ? "/etc/ht.json" : ""; }),
      "/etc/ht.json");
}

using PersistWechatConfig = TempDir;

// The expected output uses two-space indentation and no trailing newline, and a file created by
// the save gets mode 0600.
TEST_F(PersistWechatConfig, NewFileHoldsExactlyTheTwoMembersOwnerOnly) {
  fs::path p = dir_ / "new.json";
  ASSERT_FALSE(persistWechatConfig(p, {"wx123", "s3cret"}));
  EXPECT_EQ(slurp(p), "{\n  \"wechat_app_id\": \"wx123\",\n  \"wechat_app_secret\": \"s3cret\"\n}");
  EXPECT_EQ(modeOf(p), 0600u);
  // Nothing is left behind beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PersistWechatConfig, KeepsOtherMembersSortsThemAndKeepsTheMode) {
  fs::path p = dir_ / "app.json";
  spit(p, R"({"zeta": [1, {"b": 2, "a": "x<y"}], "wechat_app_secret": "old", "domain": "api.example",
              "big": 12345678901234567890, "empty": {}, "none": null, "wechat_app_id": "wx_old"})");
  ASSERT_EQ(chmod(p.c_str(), 0640), 0);
  ASSERT_FALSE(persistWechatConfig(p, {"wx_new", "new-secret"}));
  EXPECT_EQ(slurp(p),
            "{\n"
            "  \"big\": 12345678901234567890,\n"
            "  \"domain\": \"api.example\",\n"
            "  \"empty\": {},\n"
            "  \"none\": null,\n"
            "  \"wechat_app_id\": \"wx_new\",\n"
            "  \"wechat_app_secret\": \"new-secret\",\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": \"x\\u003cy\",\n"
            "      \"b\": 2\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(modeOf(p), 0640u);
}

// Each text must make the save fail with the "parse config file: " prefix and leave the bytes
// untouched. The texts are an array, truncated JSON, a string and an empty file.
TEST_F(PersistWechatConfig, AFileThatIsNotAnObjectIsLeftAlone) {
  for (std::string text : {"[1, 2]", "{\"a\": ", "\"text\"", ""}) {
    fs::path p = dir_ / "bad.json";
    spit(p, text);
    Error err = persistWechatConfig(p, {"wx", "s"});
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message().rfind("parse config file: ", 0), 0u) << err.message();
    EXPECT_EQ(slurp(p), text);
  }
}

// A top-level null, with space around it, is treated like {}. An empty file instead is a parse
// error, as the previous test shows.
TEST_F(PersistWechatConfig, NullCountsAsAnEmptyObject) {
  fs::path p = dir_ / "null.json";
  spit(p, " null ");
  ASSERT_FALSE(persistWechatConfig(p, {"wx", "s"}));
  EXPECT_EQ(slurp(p), "{\n  \"wechat_app_id\": \"wx\",\n  \"wechat_app_secret\": \"s\"\n}");
}

// The error carries the system's own text for a missing path, so the check is on that wording.
TEST_F(PersistWechatConfig, AMissingDirectoryIsAnError) {
  Error err = persistWechatConfig(dir_ / "nope" / "x.json", {"wx", "s"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("No such file or directory"), std::string::npos) << err.message();
}

// Only a missing file starts from {}: going on from {} after any other failure would replace the
// whole configuration (the database password among it) with the two WeChat members.
TEST_F(PersistWechatConfig, AFileThatExistsButCannotBeReadIsLeftAlone) {
  // Each case builds a path that exists but cannot be read as a regular file, together with the
  // text expected in the error. Afterwards the path's type must be unchanged, and any content that
  // can still be read must equal text.
  const std::string text = R"({"db_pass": "keep-me", "domain": "api.example"})";
  struct {
    std::string name;
    std::function<fs::path()> make;
    std::string reason;
  } cases[] = {
      {"no permission",
       [&] {
         fs::path p = dir_ / "locked.json";
         spit(p, text);
         // Mode 0 removes all access. It is set back to 0600 after the save so that slurp can
         // compare the content.
         chmod(p.c_str(), 0);
         return p;
       },
       "Permission denied"},
      {"a directory",
       [&] {
         fs::create_directory(dir_ / "dir.json");
         spit(dir_ / "dir.json" / "inside", text);
         return dir_ / "dir.json";
       },
       "Is a directory"},
      {"a FIFO",
       [&] {
         fs::path p = dir_ / "fifo.json";
         // Opening a FIFO for reading blocks until a writer appears. The expected reason is "not a
         // regular file" rather than a system message.
         mkfifo(p.c_str(), 0600);
         return p;
       },
       "not a regular file"},
      {"a symbolic link loop",
       [&] {
         // Two links pointing at each other make every attempt to resolve them fail with the
         // system's symbolic-link-loop error.
         fs::create_symlink(dir_ / "loop-b.json", dir_ / "loop-a.json");
         fs::create_symlink(dir_ / "loop-a.json", dir_ / "loop-b.json");
         return dir_ / "loop-a.json";
       },
       "Too many levels of symbolic links"},
  };
  for (auto& c : cases) {
    // root reads a file whatever its mode says.
    if (c.name == "no permission" && geteuid() == 0) continue;
    fs::path p = c.make();
    fs::file_status before = fs::symlink_status(p);
    Error err = persistWechatConfig(p, {"wx", "s"});
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.message().find(c.reason), std::string::npos) << c.name << ": " << err.message();
    // symlink_status does not follow links, so the loop and the links are compared as themselves.
    EXPECT_EQ(fs::symlink_status(p).type(), before.type()) << c.name;
    if (c.name == "no permission") chmod(p.c_str(), 0600);
    std::error_code ec;  // a link loop has no status
    // is_regular_file and is_directory follow links. For the loop they fail into ec and return
    // false, so neither branch reads it.
    if (fs::is_regular_file(p, ec)) {
      EXPECT_EQ(slurp(p), text) << c.name;
    } else if (fs::is_directory(p, ec)) {
      EXPECT_EQ(slurp(p / "inside"), text) << c.name;
    }
  }
  // Nothing was written beside them either.
  for (auto& e : fs::directory_iterator(dir_)) {
    // Any name containing ".tmp-" counts as left behind by the save.
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// The link must still be a link and the target must gain the member.
TEST_F(PersistWechatConfig, WritesThroughASymlinkToItsTarget) {
  fs::path real = dir_ / "real.json";
  spit(real, R"({"domain": "d"})");
  fs::create_symlink(real, dir_ / "link.json");
  ASSERT_FALSE(persistWechatConfig(dir_ / "link.json", {"wx", "s"}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_NE(slurp(real).find("\"wechat_app_id\": \"wx\""), std::string::npos);
}

// A configuration file bind-mounted on its own (as a container mounts one) cannot be replaced by a
// rename; it is written in place instead. Needs the right to mount: skipped without it.
TEST_F(PersistWechatConfig, WritesInPlaceIntoAFileMountedOnItsOwn) {
  fs::path outside = dir_ / "outside.json";
  fs::path mounted = dir_ / "config.json";
  spit(outside, R"({"domain": "d"})");
  spit(mounted, "");
  // MS_BIND puts outside's file over mounted's path. This needs the right to mount, so runs
  // without it are skipped.
  if (::mount(outside.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  Error err = persistWechatConfig(mounted, {"wx", "s"});
  // This is read through outside, before unmounting, because after umount2 the path mounted shows
  // the empty file again. The mount is detached before any ASSERT, so a failed check cannot leave
  // it in place for TearDown's remove_all.
  std::string seen = slurp(outside);
  ::umount2(mounted.c_str(), MNT_DETACH);
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(seen.find("\"wechat_app_id\": \"wx\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"domain\": \"d\""), std::string::npos) << seen;
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "left behind: " << e.path();
  }
}

// A file the server may not write is left alone, although the directory would let a rename replace
// it. Runs the save as another user, so it needs root: skipped without it.
TEST_F(PersistWechatConfig, AFileTheServerMayNotWriteIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the save as another user";
  fs::path p = dir_ / "config.json";
  spit(p, R"({"domain": "d"})");
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);      // root's, readable by everyone
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);  // a directory that would allow the rename
  // The save runs in a forked child so that dropping to uid and gid 65534 does not affect the test
  // process, which stays root to check the file afterwards.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is set first because after setuid drops root the process can no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    Error err = persistWechatConfig(p, {"wx", "s"});
    if (!err) _exit(1);
    // The verdict comes back through the exit code, since an EXPECT failing in the child would not
    // reach the parent's test report.
    _exit(err.message() == "open " + p.string() + ": Permission denied" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: saved over it; 2: another error; 3: could not change user";
  EXPECT_EQ(slurp(p), R"({"domain": "d"})");
}

// The handler, called directly as the router would for a local peer.
class WechatAPI : public TempDir {
 protected:
  // The handler resolves configs/dev.json against the working directory. So each test moves into
  // its own directory and clears CONFIG_FILE, and TearDown returns to the old directory and clears
  // CONFIG_FILE again before the directory is removed.
  void SetUp() override {
    TempDir::SetUp();
    cfg_ = config::DefaultConfig("dev");
    old_ = fs::current_path();
    fs::current_path(dir_);
    unsetenv("CONFIG_FILE");
  }
  void TearDown() override {
    fs::current_path(old_);
    unsetenv("CONFIG_FILE");
    TempDir::TearDown();
  }
  // Builds a request that passes both local checks: a loopback peer, a loopback Host and a JSON
  // Content-Type. The configuration the handler changes is cfg_, so tests read the in-memory
  // result from it.
  http::Response call(const std::string& method, const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.remoteAddr = "127.0.0.1:40000";
    r.headers = {{"Host", "127.0.0.1:8080"}, {"Content-Type", "application/json"}};
    r.body = body;
    Context ctx = Context::Background();
    return handleAdminWechatAPI(r, ctx, cfg_);
  }
  config::Config cfg_;
  fs::path old_;
};

// configs/ exists here, so the first save creates configs/dev.json holding only the two members.
// The later GET mask "fi****et" is made of first-secret's two ends.
TEST_F(WechatAPI, WithoutConfigFileSavesIntoTheEnvironmentsFile) {
  fs::create_directory("configs");
  auto r = call("POST", R"({"app_id": "wx_first", "app_secret": "first-secret"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"app_id\":\"wx_first\",\"message\":\"微信配置已保存并生效\",\"ok\":true}\n");
  EXPECT_EQ(slurp("configs/dev.json"),
            "{\n  \"wechat_app_id\": \"wx_first\",\n  \"wechat_app_secret\": \"first-secret\"\n}");

  // An empty secret keeps the current one, in memory and in the file.
  r = call("POST", R"({"app_id": "wx_second", "app_secret": ""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(cfg_.WechatAppID(), "wx_second");
  EXPECT_EQ(cfg_.WechatAppSecret(), "first-secret");
  EXPECT_NE(slurp("configs/dev.json").find("\"wechat_app_secret\": \"first-secret\""), std::string::npos);
  r = call("GET");
  EXPECT_EQ(r.body,
            "{\"app_id\":\"wx_second\",\"app_secret_mask\":\"fi****et\",\"app_secret_empty\":false}\n");
}

TEST_F(WechatAPI, AFailedSaveKeepsTheNewValuesInMemory) {
  // No configs/ directory here: the write fails.
  auto r = call("POST", R"({"app_id": "wx_unsaved", "app_secret": "s"})");
  // The save fails with 500 and the "save failed: " prefix, yet cfg_ already holds the new id and
  // still holds it after the failure.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind("save failed: ", 0), 0u) << r.body;
  EXPECT_EQ(cfg_.WechatAppID(), "wx_unsaved");
}

TEST_F(WechatAPI, AnUnreadableFileAnswersTheSaveFailure) {
  // A directory named as the configuration file gives a read error. The answer names the path as
  // it was given in CONFIG_FILE, and the directory must still exist afterwards.
  fs::create_directory("app.json");
  setenv("CONFIG_FILE", "app.json", 1);
  auto r = call("POST", R"({"app_id": "wx_unsaved", "app_secret": "s"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "save failed: read app.json: Is a directory\n");
  EXPECT_TRUE(fs::is_directory("app.json"));
}

// Eight threads each save ten pairs whose id and secret end in the same suffix. If saves
// interleaved, the file or the record in memory could pair one save's id with another's secret.
TEST_F(WechatAPI, ConcurrentSavesLeaveTheFileMatchingTheRecord) {
  fs::path p = dir_ / "shared.json";
  spit(p, R"({"domain": "keep-me"})");
  setenv("CONFIG_FILE", p.c_str(), 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([this, i] {
      for (int j = 0; j < 10; j++) {
        std::string n = std::to_string(i) + "_" + std::to_string(j);
        auto r = call("POST", R"({"app_id": "wx_)" + n + R"(", "app_secret": "secret_)" + n + "\"}");
        EXPECT_EQ(r.status, 200) << r.body;
      }
    });
  }
  for (auto& t : threads) t.join();
  auto saved = json::Parse(slurp(p));
  ASSERT_TRUE(saved.ok()) << slurp(p);
  // The member that no save touches must survive all eighty rewrites.
  EXPECT_EQ(saved->Find("domain")->text, "keep-me");
  EXPECT_EQ(saved->Find("wechat_app_id")->text, cfg_.WechatAppID());
  EXPECT_EQ(saved->Find("wechat_app_secret")->text, cfg_.WechatAppSecret());
  // "wx_" is three characters and "secret_" is seven, so equal suffixes show that the final id and
  // secret come from the same save.
  EXPECT_EQ(cfg_.WechatAppID().substr(3), cfg_.WechatAppSecret().substr(7));
}

}  // namespace
}  // namespace ht::admin
