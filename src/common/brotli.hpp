#pragma once

// Brotli decompression for the pages built into the executable in compressed form.

#include "platform/result.hpp"
#include "platform/types.hpp"

#include <span>

namespace velmara {

// Decompresses one complete brotli stream. Corrupt or truncated input, and bytes after the end of
// the stream, give an error.
Result<Bytes> brotli_decompress(std::span<const unsigned char> compressed);

} // namespace velmara
