#include "http/outbound.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>

namespace ht::http {
namespace {

// Idle handles kept for reuse; more may exist while calls run.
constexpr size_t kMaxIdle = 8;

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

// Polled by curl during the transfer; a non-zero answer aborts it on cancellation.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(ud)->ctx->Err() ? 1 : 0;
}

std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

Error transportError(const std::string& url, const Error& cause) {
  return Wrap(cause, "GET " + withoutQuery(url));
}

}  // namespace

Outbound::Outbound(size_t maxBody) : maxBody_(maxBody) {
  // curl_global_init is not thread-safe; the first client built does it for the process.
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Outbound::~Outbound() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Outbound::take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Outbound::give(void* handle) {
  // Reset clears the options but keeps the handle's open connections for the next call.
  curl_easy_reset(static_cast<CURL*>(handle));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<OutboundResponse> Outbound::Get(const Context& ctx, const std::string& url) {
  if (auto err = ctx.Err()) return transportError(url, err);
  long timeoutMs = 0;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
    if (left <= 0) return transportError(url, ErrDeadlineExceeded);
    timeoutMs = static_cast<long>(left);
  }
  CURL* h = static_cast<CURL*>(take());
  if (!h) return NewError("outbound: curl_easy_init failed");

  transfer t{&ctx, maxBody_, {}};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Worker threads must not get signals from curl's resolver timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  give(h);

  OutboundResponse resp;
  resp.status = static_cast<int>(status);
  resp.body = std::move(t.body);
  if (rc == CURLE_OK) return resp;

  Error cause;
  if (t.tooLarge) {
    cause = NewError("response body exceeds " + std::to_string(maxBody_) + " bytes");
  } else if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK) {
    // curl's timer is the context's deadline, so its expiry is that deadline passing.
    cause = ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
  } else {
    cause = NewError(detail);
  }
  Error err = transportError(url, cause);
  if (status == 0) return err;
  resp.readErr = err;
  return resp;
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
