#pragma once
// The run directory of `make test` (HT_TEST_RUN_DIR): suites keep the logs they capture under
// logs/ and write every secret they use (keys, passwords, issued tokens, digests) to secrets.txt;
// after the run scripts/scan_secrets.sh fails if any log holds any of them. Without the variable
// (a suite run by hand) nothing is kept or recorded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace ht::testutil {

inline std::string RunDir() {
  const char* d = std::getenv("HT_TEST_RUN_DIR");
  return d && *d ? d : "";
}

// Values this short would match ordinary text; no secret the tests use is that short.
inline constexpr size_t kShortestSecret = 8;

// Appends each line of the value that is long enough; one write per line, so processes and
// threads recording at once do not interleave.
inline void RecordSecret(std::string_view value) {
  const std::string dir = RunDir();
  if (dir.empty()) return;
  int fd = open((dir + "/secrets.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (!value.empty()) {
    size_t end = value.find('\n');
    std::string line(value.substr(0, end));
    value = end == std::string_view::npos ? std::string_view{} : value.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // PEM armour lines are public text.
    if (line.size() < kShortestSecret || line.rfind("-----", 0) == 0) continue;
    line += '\n';
    (void)!write(fd, line.data(), line.size());
  }
  close(fd);
}

// A fresh file for a captured log: under the run directory's logs/ (kept for the scan), else in
// /tmp. kept tells whether the caller must leave it in place.
inline std::string NewLogFile(const std::string& prefix, bool* kept) {
  const std::string dir = RunDir();
  std::string tmpl;
  if (!dir.empty()) {
    mkdir((dir + "/logs").c_str(), 0700);
    tmpl = dir + "/logs/" + prefix + "-XXXXXX";
  } else {
    tmpl = "/tmp/" + prefix + "-XXXXXX";
  }
  int fd = mkstemp(tmpl.data());
  if (fd < 0 && !dir.empty()) {
    tmpl = "/tmp/" + prefix + "-XXXXXX";
    fd = mkstemp(tmpl.data());
    *kept = false;
  } else {
    *kept = !dir.empty();
  }
  if (fd >= 0) close(fd);
  return tmpl;
}

}  // namespace ht::testutil
