#include "h5/page.h"

#include <cstddef>
#include <string>

namespace ht::h5 {

// Embedded from assets/tasks.html at build time.
extern const unsigned char kTasksPage[];
extern const std::size_t kTasksPageSize;

http::Response handleTaskH5(const http::Request&, Context&) {
  http::Response r = http::Text(200, std::string(reinterpret_cast<const char*>(kTasksPage), kTasksPageSize),
                                "text/html; charset=utf-8");
  r.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  // Opened as /h5/tasks?token=…, the page's address holds an access token: its calls must not
  // carry that address in Referer, where a proxy's access log would keep it.
  r.SetHeader("Referrer-Policy", "no-referrer");
  return r;
}

}  // namespace ht::h5
