/*
 * Computes SHA-256 digests of bytes in memory or of an open file, and turns digests into hex and
 * back. Input passes through add(), which hashes whole 64-byte blocks straight from the caller's
 * memory and keeps the remainder in buf; digest() pads that remainder and reads the result out of
 * h. Both reach the compression through blocks(), which calls the routine chosen once for the
 * processor. The two routines take and leave the state in the same layout, a to h in h[0] to h[7],
 * so either can serve any call.
 */
#include "convert/sha256.h"
#include "platform/text/i18n.h"

#include "platform/files.h"

#include <cstring>
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#endif
#include <memory>

namespace convert {

namespace {

constexpr uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Reads a big-endian word whatever the host's byte order: bytes 61 62 63 80 (hex) give 0x61626380.
// Each byte is widened before its shift, so a high first byte never lands in the sign bit of an
// int.
inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

} // namespace

tsha256::tsha256()
    : h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

namespace {

// The compression of `count` blocks of 64 bytes into h, as the standard
// gives it.
void portableblocks(uint32_t* h, const uint8_t* p, size_t count) {
    uint32_t w[64];
    for (; count > 0; --count, p += 64) {
        for (int i = 0; i < 16; ++i)
            w[i] = load32(p + 4 * i);
        // Each later word needs those 16, 15, 7 and 2 places back, so the first 16 must be loaded
        // before this loop and it must run upwards.
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 =
                hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 =
                (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The variables move from the last to the first, so each takes its neighbour's value
            // from before this round; e and a come out of t1 and t2, computed above from the old
            // values.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the state it started from, modulo 2^32, and becomes the
        // start of the next block.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define QX_SHANI 1
// The same with the processor's SHA extensions (SHA-NI): the state in two
// registers, (a, b, e, f) and (c, d, g, h), four rounds a step, the
// message schedule of the next four words made beside them.
__attribute__((target("sha,sse4.1,ssse3"))) void shaniblocks(uint32_t* h, const uint8_t* p,
                                                             size_t count) {
    // Reverses the bytes within each 32-bit lane, doing for four words at once what load32() does
    // for one.
    const __m128i bigendian = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // Rearranges h[0..7] into the order the SHA instructions expect, with a and c in the highest
    // lanes; the end of the function undoes it.
    __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
    __m128i hgfe =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
    for (; count > 0; --count, p += 64) {
        const __m128i abefwas = abef, cdghwas = cdgh;
        __m128i m[4]; // the words 4g to 4g + 3 of the schedule, in m[g % 4]
        for (int g = 0; g < 16; ++g) {
            if (g < 4)
                m[g] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), bigendian);
            __m128i w = _mm_add_epi32(m[g % 4],
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 4 * g)));
            // Two rounds give the new (a, b, e, f), while the old one serves as the new (c, d, g,
            // h). So the names are swapped after this call, and the second call, two rounds later,
            // puts them right again.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, w);
            if (g >= 3 && g < 15) { // the words 4g + 4 to 4g + 7
                __m128i& next = m[(g + 1) % 4];
                // next already holds the first half made two steps earlier; the words 7 back are
                // added here, which straddle two registers, hence the alignr by one word. msg2
                // then finishes the four words.
                next = _mm_add_epi32(next, _mm_alignr_epi8(m[g % 4], m[(g + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, m[g % 4]);
            }
            // The rounds instruction reads only the low two lanes, so the upper two sums are moved
            // down for the second pair of rounds.
            w = _mm_shuffle_epi32(w, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, w);
            // Must follow the step above, which still needs m[(g + 3) % 4] as plain schedule
            // words; here it is overwritten. It stops at g = 12, which prepares the words 60 to
            // 63.
            if (g >= 1 && g < 13) // the first half of the words 4g + 12 to 4g + 15
                m[(g + 3) % 4] = _mm_sha256msg1_epu32(m[(g + 3) % 4], m[g % 4]);
        }
        abef = _mm_add_epi32(abef, abefwas);
        cdgh = _mm_add_epi32(cdgh, cdghwas);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool hasshani() {
    unsigned a, b, c, d;
    // The registers are looked at only once the cpuid call has succeeded, since otherwise they
    // hold nothing. SSSE3 and SSE4.1 are required too, because shaniblocks() shuffles and blends
    // with them.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
        return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}
#endif

using tblocks = void (*)(uint32_t*, const uint8_t*, size_t);

tblocks chosen() {
#ifdef QX_SHANI
    // The processor is asked on the first call only; initialising a local static is thread-safe.
    static const tblocks f = hasshani() ? shaniblocks : portableblocks;
    return f;
#else
    return portableblocks;
#endif
}

} // namespace

void tsha256::blocks(const uint8_t* p, size_t count) {
    chosen()(h, p, count);
}

const char* sha256implementation() {
    return chosen() == portableblocks ? "portable" : "sha-ni";
}

tdigest sha256portable(std::string_view bytes) {
    // The same padding as digest(), over the portable compression.
    std::string all(bytes);
    const uint64_t bits = uint64_t(bytes.size()) * 8;
    // The padded length is always a multiple of 64: 3 bytes grow to 4, then 56, then 64, one
    // block; 56 bytes grow to 57, then 120, then 128, two blocks.
    all += char(0x80);
    while (all.size() % 64 != 56)
        all += char(0);
    for (int i = 0; i < 8; ++i)
        all += char(uint8_t(bits >> (56 - 8 * i)));
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    portableblocks(h, reinterpret_cast<const uint8_t*>(all.data()), all.size() / 64);
    tdigest d;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            d[size_t(4 * i + j)] = uint8_t(h[i] >> (24 - 8 * j));
    return d;
}

void tsha256::add(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    total += n;
    // Between calls held stays below 64. With 60 bytes held and 200 given, 4 complete the buffer,
    // 3 blocks are hashed from the caller's memory and 4 bytes are kept.
    if (held > 0) {
        const size_t take = std::min(n, sizeof buf - held);
        std::memcpy(buf + held, p, take);
        held += take;
        p += take;
        n -= take;
        if (held < sizeof buf)
            return;
        blocks(buf, 1);
        held = 0;
    }
    blocks(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
    std::memcpy(buf, p, n);
    held = n;
}

tdigest tsha256::digest() {
    const uint64_t bits = total * 8;
    // There is room for this byte, as add() never leaves the buffer full.
    buf[held++] = 0x80;
    // The length needs the last 8 bytes of a block. With 55 bytes held the marker makes 56 and all
    // fits; with 56 it makes 57, so this block is filled with zeros and the length goes into
    // another.
    if (held > 56) {
        std::memset(buf + held, 0, sizeof buf - held);
        blocks(buf, 1);
        held = 0;
    }
    std::memset(buf + held, 0, 56 - held);
    for (int i = 0; i < 8; ++i)
        buf[56 + i] = uint8_t(bits >> (56 - 8 * i));
    blocks(buf, 1);
    held = 0;
    tdigest d;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            d[size_t(4 * i + j)] = uint8_t(h[i] >> (24 - 8 * j));
    return d;
}

tdigest sha256(std::string_view bytes) {
    tsha256 s;
    s.add(bytes);
    return s.digest();
}

std::string hexof(const tdigest& d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// A wrong length leaves out untouched, but a bad digit leaves the bytes before it already written,
// so out is meaningful only when true comes back.
bool parsedigest(std::string_view hex, tdigest& out) {
    if (hex.size() != 64)
        return false;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < 32; ++i) {
        const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// Hashes by offset in pieces of 64 KiB, so memory use doesn't grow with the file. The handle is
// left open for the caller. The stop flag is looked at before every read, including the first.
catalog::expected<tdigest> sha256of(int h, const std::atomic<bool>* stop) {
    // Small enough for the allocator's own pool (no mapping made and
    // taken away for every file of a run), big enough for few reads.
    constexpr size_t piece = 64 << 10;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[piece]);
    tsha256 s;
    for (uint64_t off = 0;;) {
        if (stop && stop->load(std::memory_order_relaxed))
            return catalog::terror{catalog::errkind::stopped, "stopped"};
        const files::result r = files::readat(h, buf.get(), piece, off);
        if (!r.ok())
            return catalog::terror{
                catalog::errkind::io,
                i18n::fmt(_("cannot read it for its checksum: %1"), files::errtext(r.err))};
        s.add(buf.get(), size_t(r.value));
        off += uint64_t(r.value);
        // A short read is taken as the end. A file of exactly 128 KiB therefore needs a third
        // read, which gives 0 bytes and adds nothing.
        if (size_t(r.value) < piece)
            break;
    }
    return s.digest();
}

} // namespace convert
