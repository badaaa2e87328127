#pragma once
// SipHash (Aumasson and Bernstein), with the number of rounds as parameters: the machine id and
// the link's random pause both use SipHash-1-3.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvel {

namespace detail {

inline std::uint64_t sip_rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline std::uint64_t sip_load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void rounds(int n) {
    for (int r = 0; r < n; ++r) {
      v0 += v1;
      v1 = sip_rotl(v1, 13);
      v1 ^= v0;
      v0 = sip_rotl(v0, 32);
      v2 += v3;
      v3 = sip_rotl(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = sip_rotl(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = sip_rotl(v1, 17);
      v1 ^= v2;
      v2 = sip_rotl(v2, 32);
    }
  }
};

}  // namespace detail

// SipHash with c compression and d finalisation rounds over `data`, under a 128-bit key given as
// two little-endian halves.
inline std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  detail::SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                     k1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = detail::sip_load_le(bytes + i, 8);
    s.v3 ^= m;
    s.rounds(c_rounds);
    s.v0 ^= m;
  }
  std::uint64_t last = (static_cast<std::uint64_t>(data.size()) & 0xff) << 56;
  last |= detail::sip_load_le(bytes + whole, data.size() - whole);
  s.v3 ^= last;
  s.rounds(c_rounds);
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.rounds(d_rounds);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return siphash(1, 3, k0, k1, data);
}

}  // namespace corvel
