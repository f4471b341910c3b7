/*
 * Builds errors that carry their cause and searches the resulting chain from the outermost error
 * inwards.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message) : message_(std::move(message)) {}

// Copies the cause, so the new error can outlive the caught one; deeper causes are shared through
// their pointers.
Error::Error(std::string message, const Error& cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(cause)) {}

Error::Error(std::string message, ApiStatus status)
    : message_(std::move(message)), status_(std::move(status)) {}

std::string cause_text(const std::exception& cause) {
  if (auto* e = dynamic_cast<const Error*>(&cause)) return e->message();
  return cause.what();
}

Error wrapped(std::string message, const std::exception& cause) {
  // Passing the Error itself keeps its status, tag and causes reachable.
  if (auto* e = dynamic_cast<const Error*>(&cause)) return Error(std::move(message), *e);
  return Error(std::move(message), Error(cause.what()));
}

const ApiStatus* find_status(const Error& e) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
    // The status nearest the outside wins. The pointer refers into the chain and is valid only
    // while that lives.
    if (cur->status()) return &*cur->status();
  }
  return nullptr;
}

bool has_reason(const Error& e, std::string_view reason) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
    if (cur->tag() == reason) return true;
    if (cur->status() && cur->status()->reason == reason) return true;
  }
  return false;
}

}  // namespace base
