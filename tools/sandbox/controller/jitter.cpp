/*
 * Draws a uniform whole-millisecond wait, both ends included, from a generator each thread seeds
 * once.
 */
#include "sandbox/controller/jitter.h"

#include <random>

namespace sandbox::controller {

std::chrono::nanoseconds jitter() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 5000)(rng));
}

}  // namespace sandbox::controller
