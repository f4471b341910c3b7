#include "kube/retry.h"

#include <condition_variable>
#include <mutex>

namespace kube {

bool is_retryable_api_error(const base::Error& e) {
  for (const base::Error* err = &e; err != nullptr; err = err->cause()) {
    if (const auto& status = err->status()) {
      return status->code == 429 || (status->code >= 500 && status->code <= 599);
    }
  }
  return false;
}

namespace detail {

bool pause_for(std::chrono::milliseconds pause, const std::stop_token& stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(pause);
    return true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, pause, [] { return false; }) && !stop.stop_requested();
}

}  // namespace detail
}  // namespace kube
