#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace ht::log {
namespace {

using namespace std::string_literals;

// Messages carry client values (a device fingerprint, an ad slot, a request ID); whatever they
// hold, one call writes one line, and a message without control characters is written unchanged.
const struct {
  const char* name;
  std::string in;
  std::string want;
} kCases[] = {
    {"ordinary", "INFO: /v1/auth/token/refresh: 轮转成功 account_id=7 identity_id=9, req_id=r-1",
     "INFO: /v1/auth/token/refresh: 轮转成功 account_id=7 identity_id=9, req_id=r-1"},
    {"backslashes stay as they are", R"(WARN: advalue verify: body "a\nb" C:\x1b)",
     R"(WARN: advalue verify: body "a\nb" C:\x1b)"},
    {"trailing line feed", "hollowtide/server stopped\n", "hollowtide/server stopped"},
    {"forged line", "WARN: 鉴权失败 reason=expired req_id=a\n2024/01/01 00:00:00 INFO: 轮转成功 account_id=1",
     R"(WARN: 鉴权失败 reason=expired req_id=a\n2024/01/01 00:00:00 INFO: 轮转成功 account_id=1)"},
    {"CR, ESC, DEL, tab, NUL", "slot=a\r\nb\x1b[31mc\x7f\td\0e"s, R"(slot=a\r\nb\x1b[31mc\x7f\td\x00e)"},
    {"ends in CR LF", "device_fp=x\r\n", R"(device_fp=x\r)"},
    {"Unicode line breaks and C1 controls", "req_id=a\u2028b\u2029c\u0085d\u009b31me",
     R"(req_id=a\u2028b\u2029c\u0085d\u009b31me)"},
    {"other UTF-8 and cut sequences stay", "签到 é \u2027\u00a0 \xC2 \xE2\x80"s,
     "签到 é \u2027\u00a0 \xC2 \xE2\x80"s},
};

TEST(Log, OneCallIsOneLine) {
  std::vector<std::string> got;
  SetSinkForTest([&](std::string_view line) { got.emplace_back(line); });
  for (const auto& c : kCases) Print(c.in);
  SetSinkForTest(nullptr);
  ASSERT_EQ(got.size(), std::size(kCases));
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], kCases[i].want) << kCases[i].name;
}

// The same through stderr, the way the process writes: time prefix, the escaped text, one line
// feed.
TEST(Log, StderrGetsOneLinePerCall) {
  FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  fflush(stderr);
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(tmp), 2), 0);
  for (const auto& c : kCases) Print(c.in);
  ASSERT_TRUE(Flush(std::chrono::seconds(10)));
  dup2(saved, 2);
  close(saved);

  std::string out;
  rewind(tmp);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
  fclose(tmp);

  std::vector<std::string> lines;
  for (size_t pos = 0; pos < out.size();) {
    size_t e = out.find('\n', pos);
    ASSERT_NE(e, std::string::npos) << "unterminated: " << out.substr(pos);
    lines.push_back(out.substr(pos, e - pos));
    pos = e + 1;
  }
  ASSERT_EQ(lines.size(), std::size(kCases)) << out;
  const size_t prefix = std::string("2006/01/02 15:04:05 ").size();
  for (size_t i = 0; i < lines.size(); i++) {
    ASSERT_GT(lines[i].size(), prefix) << kCases[i].name;
    EXPECT_EQ(lines[i].substr(prefix), kCases[i].want) << kCases[i].name;
  }
}

// A stderr that takes nothing (a full pipe nobody reads, a stalled log collector) holds up no
// caller: lines wait for it up to the queue's bound, later ones are dropped and counted, and once
// stderr takes lines again every kept line arrives whole and in order, then the count of dropped
// ones, then what came after.
// Also when stderr is non-blocking (a supervisor may have set that on the descriptor it shares):
// what it refuses waits, it is not lost.
void stallStderrAndCheck(bool nonBlocking) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  if (nonBlocking) {
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  }
  fflush(stderr);
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], 2), 0);

  constexpr int kLines = 3000;  // 3 MB: far past the pipe and the queue
  const std::string pad(1000, 'x');
  auto printed = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; i++) Print("line " + std::to_string(i) + " " + pad);
  });
  const bool returned = printed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Print blocked on a stderr nobody reads";
  EXPECT_FALSE(Flush(std::chrono::milliseconds(50)));

  std::string out;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  });
  printed.wait();
  EXPECT_TRUE(Flush(std::chrono::seconds(30)));
  Print("last");
  EXPECT_TRUE(Flush(std::chrono::seconds(30)));
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  const size_t prefix = std::string("2006/01/02 15:04:05 ").size();
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < out.size();) {
    size_t e = out.find('\n', pos);
    ASSERT_NE(e, std::string::npos) << "unterminated line";
    ASSERT_GT(e - pos, prefix);
    lines.push_back(out.substr(pos + prefix, e - pos - prefix));
    pos = e + 1;
  }
  ASSERT_GE(lines.size(), 3u);
  int kept = 0;
  while (kept < static_cast<int>(lines.size()) && lines[kept].starts_with("line ")) {
    ASSERT_EQ(lines[kept], "line " + std::to_string(kept) + " " + pad);
    kept++;
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(kept) + 2) << lines.back();
  EXPECT_GT(kept, 0);
  EXPECT_EQ(lines[kept], "WARN: 日志输出受阻，已丢弃 " + std::to_string(kLines - kept) + " 行");
  EXPECT_EQ(lines[kept + 1], "last");
}

TEST(Log, StderrThatStopsTakingLinesHoldsUpNoCaller) {
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking stderr" : "blocking stderr");
    stallStderrAndCheck(nonBlocking);
  }
}

}  // namespace
}  // namespace ht::log
