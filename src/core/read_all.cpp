/*
 * Reads a descriptor to end of file in 16 KiB chunks, appending to out and retrying reads that
 * EINTR interrupts.
 */
#include "core/read_all.h"

#include <unistd.h>

#include <cerrno>

namespace ht {

int ReadAll(int fd, std::string& out) {
  char buf[16 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace ht
