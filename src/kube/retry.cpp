#include "kube/retry.h"

namespace kube {

bool is_retryable_api_error(const base::Error& e) {
  for (const base::Error* err = &e; err != nullptr; err = err->cause()) {
    if (const auto& status = err->status()) {
      return status->code == 429 || (status->code >= 500 && status->code <= 599);
    }
  }
  return false;
}

}  // namespace kube
