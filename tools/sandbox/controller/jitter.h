#pragma once
// The random extra wait (0 to 5 seconds) added to a sync period, so that objects reconciled
// together do not keep coming back at the same moment.

#include <chrono>

namespace sandbox::controller {

std::chrono::nanoseconds jitter();

}  // namespace sandbox::controller
