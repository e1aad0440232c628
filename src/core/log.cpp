#include "core/log.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/strings.h"
#include "core/utf8.h"

namespace ht::log {
namespace {

std::mutex g_sinkMu;
std::function<void(std::string_view)> g_sink;

// The length of the UTF-8 control character at text[i] that a reader may take for a line break or
// an escape sequence: a C1 control (U+0080..U+009F: NEL, CSI) or U+2028/U+2029; 0 otherwise.
size_t unicodeControlAt(std::string_view text, size_t i) {
  auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  if (at(0) == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return 2;
  if (at(0) == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return 3;
  return 0;
}

// Appends text with its control characters escaped (the Unicode ones as \u0085, \u2028);
// everything else, UTF-8 and backslashes included, as it is.
void appendEscaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    size_t plain = 0;
    size_t wide = 0;
    for (; plain < text.size(); plain++) {
      auto b = static_cast<unsigned char>(text[plain]);
      if (IsControlByte(b)) break;
      if ((b == 0xC2 || b == 0xE2) && (wide = unicodeControlAt(text, plain))) break;
    }
    out.append(text.substr(0, plain));
    if (plain == text.size()) return;
    if (wide) {
      uint32_t cp = 0;
      Utf8SeqLen(text, plain, &cp);
      out.append(fmt::format("\\u{:04x}", cp));
      text.remove_prefix(plain + wide);
      continue;
    }
    AppendControlEscape(out, static_cast<unsigned char>(text[plain]));
    text.remove_prefix(plain + 1);
  }
}

std::string timePrefixed(std::string_view text) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(prefix, n);
  appendEscaped(line, text);
  line.push_back('\n');
  return line;
}

// Whether stderr takes `size` bytes now without making the writer wait: a regular file always
// does; a pipe, socket or terminal does for up to PIPE_BUF bytes while it polls writable (a pipe
// then has a free page, a socket half its send buffer). Anything else is left to the writer thread.
bool takesNow(size_t size) {
  struct stat st;
  if (::fstat(2, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  if (size > PIPE_BUF || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode))) return false;
  pollfd p{2, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLNVAL));
}

// Writes bytes to stderr; returns how many it took. A descriptor that refuses (closed, full disk)
// loses the rest; one that would block (a non-blocking stderr) takes the rest later when
// waitWhenFull, and otherwise leaves it to the caller.
size_t writeOut(std::string_view bytes, bool waitWhenFull) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(2, bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWhenFull) {
      pollfd p{2, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    break;
  }
  return done;
}

void writeAll(std::string_view bytes) { writeOut(bytes, true); }

// A line is written by the thread that logs it while stderr takes it at once, so it is out before
// the request goes on; once stderr stops taking lines (a full pipe, a stalled log collector), lines
// are queued for one writer thread instead, which alone waits for stderr, never a thread serving
// requests. What waits is bounded: past kMaxPending bytes (the writer's batch included), lines are
// dropped and counted, and the count is written once the writer gets through again.
class Writer {
 public:
  static constexpr size_t kMaxPending = 1 << 20;
  // How long a line waits for another thread's line to go out in place before it is queued.
  static constexpr std::chrono::milliseconds kInlineTurn{100};

  static Writer& Get() {
    // Never destroyed: a thread may log while the process exits.
    static Writer* w = new Writer();
    return *w;
  }

  void Write(std::string line) {
    std::unique_lock<std::mutex> lock(mu_);
    if (direct_) {
      lock.unlock();
      writeAll(line);
      return;
    }
    // In place only behind nothing: no line waits or is being written, so the order holds. One
    // such write at a time: a line printed meanwhile waits its turn (briefly: that write does not
    // wait on stderr), so it too is out before its thread goes on.
    auto behindNothing = [&] { return pending_.empty() && dropped_ == 0 && !writing_; };
    if (behindNothing() && inline_) {
      drained_.wait_for(lock, kInlineTurn, [&] { return !inline_ || !behindNothing(); });
    }
    if (behindNothing() && !inline_ && takesNow(line.size())) {
      inline_ = true;
      lock.unlock();
      const size_t took = writeOut(line, false);
      lock.lock();
      inline_ = false;
      // What a non-blocking stderr refused goes first to the writer: it was printed first.
      if (took < line.size()) pending_.insert(0, line, took);
      if (!pending_.empty()) ensureWriter();
      wake_.notify_one();
      drained_.notify_all();
      return;
    }
    if (!ensureWriter()) {
      lock.unlock();
      writeAll(line);
      return;
    }
    // One line always fits, however long: the producer already holds it. Once one is dropped, all
    // are until the writer takes the queue, so the count stands where the lines went missing.
    if (dropped_ > 0 || (!pending_.empty() && held_ + pending_.size() + line.size() > kMaxPending)) {
      dropped_++;
      return;
    }
    pending_.append(line);
    wake_.notify_one();
  }

  bool Flush(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mu_);
    return flushedLocked(lock, within);
  }

  // At exit: what is queued gets a moment to go out. Once it has, later lines (from destructors)
  // are written in place; if it has not, stderr is stuck and they are queued, to go with the process.
  void Finish(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mu_);
    if (flushedLocked(lock, within)) direct_ = true;
  }

 private:
  Writer() {
    pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); },
                   [] {
                     // The child has no writer thread: it writes in place.
                     Writer& w = Get();
                     w.direct_ = true;
                     w.mu_.unlock();
                   });
  }

  bool flushedLocked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds within) {
    return drained_.wait_for(lock, within, [&] {
      return direct_ || (pending_.empty() && dropped_ == 0 && !writing_ && !inline_);
    });
  }

  // Starts the writer thread the first time it is needed; false if none can run (then lines are
  // written in place).
  bool ensureWriter() {
    if (!started_) {
      started_ = true;
      try {
        std::thread([this] { run(); }).detach();
        std::atexit([] { Get().Finish(std::chrono::seconds(1)); });
      } catch (...) {
        direct_ = true;
      }
    }
    return !direct_;
  }

  void run() {
    std::string batch;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      writing_ = false;
      held_ = 0;
      drained_.notify_all();
      // A line being written in place goes first: it was printed before anything queued.
      wake_.wait(lock, [&] { return (!pending_.empty() || dropped_ > 0) && !inline_; });
      writing_ = true;
      // The two buffers trade places, so neither is copied nor allocated anew for each batch.
      batch.clear();
      batch.swap(pending_);
      if (dropped_ > 0) {
        try {
          batch.append(timePrefixed("WARN: 日志输出受阻，已丢弃 " + std::to_string(dropped_) + " 行"));
        } catch (...) {
          // Out of memory: the count goes unsaid, the lines still go out.
        }
        dropped_ = 0;
      }
      held_ = batch.size();
      lock.unlock();
      writeAll(batch);
      // A line longer than the bound may have grown a buffer past it; it is not kept that large.
      if (batch.capacity() > kMaxPending) batch = std::string();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;     // the writer, for new lines
  std::condition_variable drained_;  // Flush and waiting in-place writers, for progress
  std::string pending_;
  size_t held_ = 0;  // bytes of the batch the writer is writing
  size_t dropped_ = 0;
  bool started_ = false;
  bool writing_ = false;  // the writer holds a batch
  bool inline_ = false;   // a caller writes its line in place
  bool direct_ = false;   // no writer thread (none could start, the process exits, a forked child)
};

}  // namespace

void Print(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  {
    std::lock_guard<std::mutex> lock(g_sinkMu);
    if (g_sink) {
      std::string escaped;
      appendEscaped(escaped, text);
      g_sink(escaped);
      return;
    }
  }
  Writer::Get().Write(timePrefixed(text));
}

bool Flush(std::chrono::milliseconds within) { return Writer::Get().Flush(within); }

void SetSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(g_sinkMu);
  g_sink = std::move(sink);
}

}  // namespace ht::log
