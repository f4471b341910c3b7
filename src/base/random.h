#pragma once
// Random bytes from the kernel (getrandom), for identifiers that must not repeat (object UIDs,
// generated name suffixes).

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

// Fills `out`; throws base::Error when the kernel gives none.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace base
