// The byte types every package shares: an owned byte string and a read-only
// view of one. Packages that speak a wire format (ssh, sftp, crypto) use
// these names, so a buffer passes between them without conversion.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kovra {

using Bytes = std::vector<std::uint8_t>;
// Does not own what it shows: the bytes must outlive the view.
using ByteView = std::span<const std::uint8_t>;

}  // namespace kovra
