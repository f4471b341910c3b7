/*
 * Decides whether a failed API call may be repeated and after what pause, and keeps the calling
 * thread's current stop request. The classifiers judge by the first error along the cause chain
 * that carries a status, so wrappers without one do not hide it. RetrySchedule turns a failure
 * into a pause charged against one budget. CallStopScope publishes its token through a
 * thread-local pointer, which current_call_stop reads.
 */
#include "kube/retry.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

namespace kube {

namespace {

// The transport's Retry-After rides on the API error as a tag: "RetryAfter:SECONDS".
constexpr std::string_view kRetryAfterTag = "RetryAfter:";

const base::Error* first_with_status(const base::Error& e) {
  for (const base::Error* err = &e; err != nullptr; err = err->cause()) {
    if (err->status()) return err;
  }
  return nullptr;
}

thread_local const std::stop_token* current_stop = nullptr;

}  // namespace

bool is_retryable_api_error(const base::Error& e) {
  const base::Error* err = first_with_status(e);
  if (err == nullptr) return false;
  const int code = err->status()->code;
  return code == 429 || (code >= 500 && code <= 599);
}

std::optional<std::chrono::seconds> retry_after(const base::Error& e) {
  const base::Error* err = first_with_status(e);
  if (err == nullptr || !err->tag().starts_with(kRetryAfterTag)) return std::nullopt;
  std::string_view digits = std::string_view(err->tag()).substr(kRetryAfterTag.size());
  long long seconds = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // The whole rest of the tag must be a number: "RetryAfter:5" gives 5 s, "RetryAfter:5s" gives
  // nothing.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::chrono::seconds(seconds);
}

void set_retry_after(base::Error& e, std::chrono::seconds after) {
  e.with_tag(std::string(kRetryAfterTag) + std::to_string(after.count()));
}

std::optional<std::chrono::milliseconds> RetrySchedule::next(const base::Error& e) {
  const std::chrono::milliseconds left = kRetryPauseBudget - spent_;
  if (attempts_ >= kRetryMaxAttempts || left <= std::chrono::milliseconds::zero()) {
    return std::nullopt;
  }
  std::chrono::milliseconds pause = doubling_;
  if (std::optional<std::chrono::seconds> after = retry_after(e); after && after->count() > 0) {
    pause = std::min<std::chrono::milliseconds>(*after, kRetryMaxPause);
  }
  // Trimmed to the budget left: eight pauses of 2 s use up the 16 s, and the ninth request gets
  // nothing.
  pause = std::min(pause, left);
  doubling_ = std::min(doubling_ * 2, kRetryMaxPause);
  spent_ += pause;
  ++attempts_;
  return pause;
}

CallStopScope::CallStopScope(std::stop_token stop) : token_(std::move(stop)) {
  if (!token_.stop_possible()) return;
  previous_ = current_stop;
  // Points into this object, so scopes must end in reverse order, on the thread that opened them.
  current_stop = &token_;
  active_ = true;
}

CallStopScope::~CallStopScope() {
  if (active_) current_stop = previous_;
}

std::stop_token current_call_stop() {
  return current_stop != nullptr ? *current_stop : std::stop_token();
}

}  // namespace kube
