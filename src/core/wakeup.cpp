#include "core/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "core/context.h"

namespace ht {

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

bool Wakeup::Open() {
  if (fd_ < 0) fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd_ >= 0;
}

void Wakeup::Notify() const {
  if (fd_ < 0) return;
  uint64_t one = 1;
  // Cannot fail short of a full counter, which the waiter's reads keep far away.
  (void)!::write(fd_, &one, sizeof one);
}

Error Wakeup::Awaiter::await_resume() {
  Error err = wait_.await_resume();
  uint64_t count = 0;
  // Nonblocking: with no notification pending (the deadline) this reads nothing.
  (void)!::read(fd_, &count, sizeof count);
  return err;
}

}  // namespace ht
