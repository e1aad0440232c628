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
  return r;
}

}  // namespace ht::h5
