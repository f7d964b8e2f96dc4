// SHA-256 (FIPS 180-4) of bytes, for the records of a run: what a run read
// and wrote, to be checked against the files later.
#pragma once

#include "catalog/expected.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace convert {

using tdigest = std::array<uint8_t, 32>;

// Bytes given in any pieces; digest() ends it (add nothing after).
class tsha256 {
  public:
    tsha256();
    void add(const void* p, size_t n);
    void add(std::string_view s) { add(s.data(), s.size()); }
    tdigest digest();

  private:
    void blocks(const uint8_t* p, size_t count);
    uint32_t h[8];
    uint8_t buf[64];
    size_t held = 0; // bytes in buf
    uint64_t total = 0;
};

tdigest sha256(std::string_view bytes);
// 64 lowercase hex digits.
std::string hexof(const tdigest& d);
// The digest of `hex` (64 hex digits, either case), or false.
bool parsedigest(std::string_view hex, tdigest& out);

// Which compression the digests use here: "sha-ni" where the processor
// has the SHA extensions, else "portable"; the digests are the same.
const char* sha256implementation();
// The digest by the portable compression alone, whatever the processor.
tdigest sha256portable(std::string_view bytes);

// The digest of the whole of the open file h, read from offset 0 to its
// end (holes as zeros): the file a job holds, not a name looked up again.
catalog::expected<tdigest> sha256of(int h, const std::atomic<bool>* stop = nullptr);

} // namespace convert
