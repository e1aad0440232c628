#include "http/outbound.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/loop.h"

namespace ht::http {

// The handles of one transfer at a time. The connection cache lives in the multi handle, so
// keeping the pair together keeps the upstream connections the last transfer left open.
struct Outbound::slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  int epfd = -1;
  std::unique_ptr<FdWatch> watch;  // epfd's registration with the loop that last waited on it
  // Sockets curl asked us to watch; anything else epoll reports is dropped from the set, so a
  // stale registration can never make the wait spin.
  std::vector<curl_socket_t> watched;
  // curl's timer: when to call it with CURL_SOCKET_TIMEOUT.
  bool timerOn = false;
  Loop::Clock::time_point timerAt{};

  ~slot() {
    watch.reset();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (epfd >= 0) ::close(epfd);
  }
};

namespace {

// Idle slots kept for reuse; more may exist while calls run.
constexpr size_t kMaxIdle = 8;
// Cancellation wakes nobody, so a wait never lasts longer than this before it is looked at.
constexpr auto kCancelCheck = std::chrono::seconds(1);

std::once_flag curlInitOnce;

struct transfer {
  const Context* ctx;
  size_t maxBody;
  std::string body;
  bool tooLarge = false;
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<transfer*>(ud);
  if (t->body.size() + size * n > t->maxBody) {
    // Returning short makes curl stop the transfer with a write error.
    t->tooLarge = true;
    return 0;
  }
  t->body.append(p, size * n);
  return size * n;
}

// Called by curl as it works on the transfer; a non-zero answer aborts it on cancellation.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(ud)->ctx->Err() ? 1 : 0;
}

// curl tells which of its sockets to watch for what; they go into the slot's epoll set.
int onSocket(CURL*, curl_socket_t fd, int what, void* ud, void*) {
  auto* s = static_cast<Outbound::slot*>(ud);
  auto it = std::find(s->watched.begin(), s->watched.end(), fd);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(s->epfd, EPOLL_CTL_DEL, fd, nullptr);
    if (it != s->watched.end()) s->watched.erase(it);
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.fd = fd;
  if (::epoll_ctl(s->epfd, EPOLL_CTL_MOD, fd, &ev) != 0) ::epoll_ctl(s->epfd, EPOLL_CTL_ADD, fd, &ev);
  if (it == s->watched.end()) s->watched.push_back(fd);
  return 0;
}

int onTimer(CURLM*, long timeoutMs, void* ud) {
  auto* s = static_cast<Outbound::slot*>(ud);
  s->timerOn = timeoutMs >= 0;
  if (s->timerOn) s->timerAt = Loop::Clock::now() + std::chrono::milliseconds(timeoutMs);
  return 0;
}

std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

Error transportError(const std::string& url, const Error& cause) {
  return Wrap(cause, "GET " + withoutQuery(url));
}

// Hands curl every socket epoll reports ready and its timer once due. True when the transfer
// has ended, with its result in rc.
bool drive(Outbound::slot& s, CURLcode& rc) {
  int running = 0;
  epoll_event evs[16];
  const int n = ::epoll_wait(s.epfd, evs, 16, 0);
  for (int i = 0; i < n; ++i) {
    const curl_socket_t fd = evs[i].data.fd;
    if (std::find(s.watched.begin(), s.watched.end(), fd) == s.watched.end()) {
      ::epoll_ctl(s.epfd, EPOLL_CTL_DEL, fd, nullptr);
      continue;
    }
    const uint32_t e = evs[i].events;
    const int mask = ((e & (EPOLLIN | EPOLLHUP)) ? CURL_CSELECT_IN : 0) |
                     ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) | ((e & EPOLLERR) ? CURL_CSELECT_ERR : 0);
    curl_multi_socket_action(s.multi, fd, mask, &running);
  }
  if (s.timerOn && s.timerAt <= Loop::Clock::now()) {
    s.timerOn = false;  // curl sets it again from inside the call when it wants one
    curl_multi_socket_action(s.multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(s.multi, &queued)) {
    if (m->msg == CURLMSG_DONE) {
      rc = m->data.result;
      return true;
    }
  }
  return false;
}

}  // namespace

Outbound::Outbound(size_t maxBody) : maxBody_(maxBody) {
  // curl_global_init is not thread-safe; the first client built does it for the process.
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Outbound::~Outbound() {
  for (slot* s : idle_) delete s;
}

Outbound::slot* Outbound::take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      slot* s = idle_.back();
      idle_.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<slot>();
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  s->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (!s->multi || !s->easy || s->epfd < 0) return nullptr;
  curl_multi_setopt(s->multi, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(s->multi, CURLMOPT_SOCKETDATA, s.get());
  curl_multi_setopt(s->multi, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(s->multi, CURLMOPT_TIMERDATA, s.get());
  return s.release();
}

void Outbound::give(slot* s) {
  // Reset clears the options; the connections stay in the multi handle's cache for the next call.
  curl_multi_remove_handle(s->multi, s->easy);
  curl_easy_reset(s->easy);
  s->timerOn = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(s);
      return;
    }
  }
  delete s;
}

Task<Result<OutboundResponse>> Outbound::GetAsync(const Context& ctx, std::string url) {
  if (auto err = ctx.Err()) co_return transportError(url, err);
  const Loop::Deadline deadline = ctx.Deadline();
  long timeoutMs = 0;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
    if (left <= 0) co_return transportError(url, ErrDeadlineExceeded);
    timeoutMs = static_cast<long>(left);
  }
  slot* s = take();
  if (!s) co_return NewError("outbound: curl_easy_init failed");
  // Puts the slot back however the call ends, a thrown exception included.
  struct lease {
    Outbound* owner;
    slot* s;
    ~lease() {
      if (s) owner->give(s);
    }
  } held{this, s};
  CURL* h = s->easy;

  transfer t{&ctx, maxBody_, {}};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out as the caller built it: curl would otherwise resolve "." and ".." segments,
  // so an escaped segment of "." or ".." (a client-given address, say) would ask another resource.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // No signals from curl's resolver timeouts on our threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
#if LIBCURL_VERSION_NUM >= 0x075700
  // A name lookup still running when the exchange ends is left to finish on its own thread (which
  // then frees it) instead of being waited for here, on the loop's thread.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
  if (curl_multi_add_handle(s->multi, h) != CURLM_OK)
    co_return NewError("outbound: curl_multi_add_handle failed");

  CURLcode rc = CURLE_OK;
  Error stopped;  // the context ended before curl did
  for (;;) {
    const auto now = Loop::Clock::now();
    if (!s->timerOn || s->timerAt > now) {
      Loop::Clock::time_point wake = now + kCancelCheck;
      if (s->timerOn) wake = std::min(wake, s->timerAt);
      if (deadline) wake = std::min(wake, *deadline);
      // Its own error (the wake time passing) says nothing: what is due is looked at below.
      Error waited = co_await WaitFd(s->epfd, FdEvent::Read, wake, s->watch);
      (void)waited;
    }
    stopped = ctx.Err();
    if (stopped) break;
    const bool ended = drive(*s, rc);
    if (ended) break;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // Handed back before the transfer's buffers go: removing the handle may still call into them.
  held.s = nullptr;
  give(s);

  OutboundResponse resp;
  resp.status = static_cast<int>(status);
  resp.body = std::move(t.body);
  if (!stopped && rc == CURLE_OK) co_return resp;

  Error cause;
  if (stopped) {
    cause = stopped;
  } else if (t.tooLarge) {
    cause = NewError("response body exceeds " + std::to_string(maxBody_) + " bytes");
  } else if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK) {
    // curl's timer is the context's deadline, so its expiry is that deadline passing.
    cause = ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
  } else {
    cause = NewError(detail);
  }
  Error err = transportError(url, cause);
  if (status == 0) co_return err;
  resp.readErr = err;
  co_return resp;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace ht::http
