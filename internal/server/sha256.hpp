#pragma once
// SHA-256, for comparing secrets through digests of a fixed length.

#include <array>
#include <cstdint>
#include <string_view>

namespace kit::server {

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256(std::string_view data);

// Whether two digests are equal, in time that does not depend on where they differ.
bool DigestsEqual(const Digest& a, const Digest& b);

}  // namespace kit::server
