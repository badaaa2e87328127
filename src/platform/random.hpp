#pragma once
// Random numbers from the operating system's random source, for values a page must not guess
// (the nonces of the content security policy, the bridge's token).
//
// Thread safety: callable from any thread.

#include <cstdint>

namespace corvel::platform {

// 64 random bits from the system's random source. Ends the process if the source fails: nothing
// should go on with guessable values.
std::uint64_t random_u64();

}  // namespace corvel::platform
