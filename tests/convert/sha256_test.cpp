// SHA-256 against the FIPS 180-2 examples, messages whose padding ends at
// every edge of a block, and the same bytes given in any pieces.
#include "convert/sha256.h"
#include "platform/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <cstdio>
#include <string>

using namespace testcat;

namespace {

// Byte i is (7i + 3) mod 256: 3, 10, 17 and so on, with i = 37 wrapping round to 6. As 7 is odd,
// the sequence repeats only after 256 bytes, so neighbouring 64-byte blocks differ and a block
// skipped or taken twice changes the digest. The digests in vectors() hang on this formula.
std::string pattern(size_t n) {
    std::string m(n, 0);
    for (size_t i = 0; i < n; ++i)
        m[i] = char((i * 7 + 3) & 0xff);
    return m;
}

struct tvector {
    const char* title;
    std::string message;
    const char* digest;
};

// Built on the first call and shared by the tests that walk it. Padding adds one mark byte and an
// 8-byte length, so 55 bytes fill a block exactly (55 + 1 + 8 = 64) and 56 need a second one; 119
// and 120 are the same edge one block later.
const std::vector<tvector>& vectors() {
    static const std::vector<tvector> v = {
        {"the empty message", "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc, one block", "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits, whose length spills into a second block",
         "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a million a's", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"1 byte", pattern(1), "084fed08b978af4d7d196a7446a86b58009e636b611db16211b65a9aadff29c5"},
        {"54 bytes", pattern(54),
         "160bbf14b458c877b7049e7cb5771dd653930f97d20bdd8ee795c16062906233"},
        {"55 bytes: the length just fits after the end mark", pattern(55),
         "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {"56 bytes: the length needs a block of its own", pattern(56),
         "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {"57 bytes", pattern(57),
         "35df609437dcfea3279283ab79fd554e2bf78f8f7ae2de532d8ee300b09e8f73"},
        {"63 bytes", pattern(63),
         "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {"64 bytes: one whole block", pattern(64),
         "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {"65 bytes", pattern(65),
         "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
        {"119 bytes", pattern(119),
         "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
        {"120 bytes", pattern(120),
         "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
        {"127 bytes", pattern(127),
         "a8d23e75d936f303d248888d9b165ee543f4cbafcad3c9dd2a79bd84faa11d07"},
        {"128 bytes", pattern(128),
         "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
        {"129 bytes", pattern(129),
         "307f8fc2c1622b92762e818d39a185d4d667ad49a4b07ceae1f4afa008a93ec4"},
    };
    return v;
}

TEST(sha256, GivesTheKnownDigests) {
    for (const tvector& v : vectors()) {
        SCOPED_TRACE(v.title);
        EXPECT_EQ(convert::hexof(convert::sha256(v.message)), v.digest);
    }
}

TEST(sha256, GivesTheSameDigestWhateverThePiecesTheBytesComeIn) {
    for (const tvector& v : vectors()) {
        // Each cut hashes the whole message again, so the million-byte message would cost some
        // 10^12 bytes of hashing.
        if (v.message.size() > 1000)
            continue;
        SCOPED_TRACE(v.title);
        // Both ends count: cut 0 makes the first piece empty, and a cut at the size makes it the
        // whole message.
        for (size_t cut = 0; cut <= v.message.size(); ++cut) {
            convert::tsha256 s;
            // With 129 bytes and a cut at 62, the pieces are 62 bytes, then bytes 62, 63 and 64
            // singly, across the block's edge, then the last 64 together.
            s.add(std::string_view(v.message).substr(0, cut));
            // the rest a byte at a time, then in one piece
            for (size_t i = cut; i < std::min(v.message.size(), cut + 3); ++i)
                s.add(v.message.data() + i, 1);
            // Near the end the single bytes have already used up the message, and substr throws
            // when its start lies past the size.
            if (cut + 3 < v.message.size())
                s.add(std::string_view(v.message).substr(cut + 3));
            ASSERT_EQ(convert::hexof(s.digest()), v.digest) << "cut at " << cut;
        }
    }
}

TEST(sha256, DigestOfAnOpenFileIsThatOfAllItsBytes) {
    ttempdir t;
    // Many pieces of the reader's, and not a whole number of them.
    const std::string m = pattern((3 << 20) + 17);
    save(t.path("f"), bytes(m.begin(), m.end()));
    const files::result o = files::openread(t.path("f"));
    ASSERT_TRUE(o.ok());
    const files::handle h(int(o.value));
    const catalog::expected<convert::tdigest> d = convert::sha256of(h.h);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(*d, convert::sha256(m));
    // Asked to stop: it ends, and says so, rather than read on.
    const std::atomic<bool> stop{true};
    // The flag is set before the call, so the outcome needs no second thread and no timing.
    const catalog::expected<convert::tdigest> s = convert::sha256of(h.h, &stop);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, catalog::errkind::stopped);
}

TEST(sha256, HexReadsBackAndRefusesWhatIsNoDigest) {
    const convert::tdigest d = convert::sha256("abc");
    convert::tdigest back{};
    // hexof writes lower case, as the digests above show, so the upper-case copy checks that
    // parsedigest takes either case.
    std::string upper = convert::hexof(d);
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(convert::parsedigest(upper, back));
    EXPECT_EQ(back, d);
    // Wrong by one character in length either way, or of the right length with a character that is
    // no hex digit.
    for (const std::string& bad :
         {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()})
        EXPECT_FALSE(convert::parsedigest(bad, back)) << bad;
}

} // namespace

// The processor's SHA extensions, where the digests use them, give what
// the portable compression gives, for every length around the block's
// edges and for a long input given in odd pieces.
TEST(sha256, TheProcessorsExtensionsAndThePortableCompressionAgree) {
    // The comparisons pass whichever compression ran, so only this output tells which one it was.
    std::printf("compression: %s\n", convert::sha256implementation());
    // Within this test the name hides the type bytes used further up.
    std::string bytes;
    uint32_t x = 12345;
    for (size_t i = 0; i < (1u << 20) + 77; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the fixed seed gives the same input on every
        // run.
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        bytes += char(x >> 24);
    }
    for (size_t n = 0; n <= 300; ++n)
        EXPECT_EQ(convert::hexof(convert::sha256(std::string_view(bytes).substr(0, n))),
                  convert::hexof(convert::sha256portable(std::string_view(bytes).substr(0, n))))
            << n;
    convert::tsha256 s;
    // The old step moves at before the next step is worked out: 1, 4, 13, 40, 121, 364, 93 and so
    // on. A step stays between 1 and 1000, so the loop always advances, and min trims the last
    // piece to what is left.
    for (size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 1000 + 1)
        s.add(bytes.data() + at, std::min(step, bytes.size() - at));
    EXPECT_EQ(convert::hexof(s.digest()), convert::hexof(convert::sha256portable(bytes)));
}
