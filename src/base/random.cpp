/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked or be
 * interrupted by a signal; an empty buffer makes no call.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/error.h"
#include "base/text.h"

namespace base {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::errorf("generating random bytes failed: {}", errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace base
