/*
 * Pins down, byte by byte, how the two catalog formats are told apart and laid out. is10 and is12
 * judge the first bytes in memory, and probefile does so for a path, which may also be missing or
 * a folder. Node and header images are compared with literal bytes as well as loaded back, so that
 * a reader and a writer with the same wrong offset cannot hide each other.
 */
#include "catalog/format.h"
#include "support/format10.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace catalog;
using namespace testcat;

TEST(Format, TheFirstSixteenBytesDecide) {
    struct row {
        const char* title;
        // Heads that hold zero bytes are built with an explicit length, since a plain literal
        // would end at the first zero. The escape in the fifth row takes three octal digits: a
        // zero byte, then the character 2.
        std::string head;
        bool v10, v12;
    } rows[] = {
        {"1.0 header", std::string("QUORVANTELIX\x18\0\0\0", 16), true, false},
        {"1.2 header", "QUORVANTELIX 1.2", false, true},
        {"1.0 with any other four bytes", "QUORVANTELIX 1.3", true, false},
        {"zero bytes are compared too", std::string("QUORVANTELIX\0\0\0\0", 16), true, false},
        {"1.2 signature with a zero inside", std::string("QUORVANTELIX 1\0002", 16), true, false},
        {"other case", "quorvantelix 1.0", false, false},
        {"other text", "Some other file!", false, false},
    };
    for (const row& r : rows) {
        ASSERT_EQ(r.head.size(), 16u);
        auto* b = reinterpret_cast<const uint8_t*>(r.head.data());
        EXPECT_EQ(is10(b), r.v10) << r.title;
        EXPECT_EQ(is12(b), r.v12) << r.title;
    }
}

TEST(Format, OldFirstfreeThatSpellsTheNewSignatureIsNotOffered) {
    bytes b = write10({leaf("A")}, {});
    // Offset 12 is firstfree in a 1.0 header. 841888032 is 0x322E3120, stored low byte first as 20
    // 31 2E 32, which completes the sixteen bytes of the 1.2 signature.
    put32(b, 12, 841888032u); // the four bytes " 1.2"
    EXPECT_FALSE(is10(b.data()));
    EXPECT_TRUE(is12(b.data()));
}

TEST(Format, ProbeOfShortMissingAndOtherFiles) {
    ttempdir t;
    save(t.path("short.qx"), bytes{'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'T', 'E', 'L', 'I', 'X'});
    save(t.path("ok.qx"), write10({}, {}));
    save(t.path("new.qx"), bytes(std::begin(sig12), std::end(sig12) - 1));
    // Too short for the test: never a catalog of either format.
    EXPECT_EQ(probefile(t.path("short.qx")), kind::other);
    EXPECT_EQ(probefile(t.path("ok.qx")), kind::catalog10);
    EXPECT_EQ(probefile(t.path("new.qx")), kind::catalog12);
    EXPECT_EQ(probefile(t.path("missing.qx")), kind::unreadable);
    // A folder is answered with other, unlike the missing path above, which is unreadable.
    std::filesystem::create_directory(t.path("dir.qx"));
    EXPECT_EQ(probefile(t.path("dir.qx")), kind::other);
}

TEST(Format, OldNodeImage) {
    // level 258, size 1000, attrib 16, open 1, name "A"
    uint8_t raw[104] = {};
    // Level is at offset 16 as 02 01, that is 0x0102 or 258; size follows at 18, attrib is byte
    // 22, open byte 23, and the name fills 24 to 103.
    const uint8_t head[] = {0, 0, 0, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                            0, 0, 0, 0x02, 0x01, 0xE8, 0x03, 0x00, 0x00, 0x10, 0x01, 0x41, 0x00};
    std::memcpy(raw, head, sizeof head);
    dstruct10 d = dstruct10::load(raw);
    EXPECT_EQ(d.level, 258);
    EXPECT_EQ(d.size, 1000u);
    EXPECT_EQ(d.attrib, 16);
    EXPECT_EQ(d.open, 1);
    EXPECT_EQ(d.namelen(), 1u);
    uint8_t back[104];
    testcat::store10(d, back);
    EXPECT_EQ(std::memcmp(raw, back, 104), 0);
    // The name now fills its field with no zero to end it, so namelen has to stop at 80 by itself.
    std::memset(d.name, 'x', 80);
    EXPECT_EQ(d.namelen(), 80u);
}

TEST(Format, NewNodeImage) {
    dstruct12 d;
    d.attrib = 16;
    d.level = 258;
    d.open = 1;
    d.nameptr = 64;
    d.size = 1000;
    uint8_t img[32];
    d.store(img);
    // The fields are packed: attrib is the single byte 0, so brother starts at the odd offset 1;
    // level is at 13, open at 15, nameptr at 16 and size at 24.
    const uint8_t want[32] = {0x10, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 0x02, 0x01, 0x01,
                              0x40, 0, 0, 0, 0, 0, 0, 0, 0xE8, 0x03, 0, 0, 0, 0,    0,    0};
    EXPECT_EQ(std::memcmp(img, want, 32), 0);
    d.brother = 0x11223344;
    d.child = 0x55667788;
    d.labelptr = 7;
    d.sister = 9;
    d.parent = 0xA0B0C0D0;
    d.attrib = -3;
    d.store(img);
    dstruct12 e = dstruct12::load(img);
    EXPECT_EQ(e.brother, d.brother);
    EXPECT_EQ(e.child, d.child);
    EXPECT_EQ(e.labelptr, d.labelptr);
    EXPECT_EQ(e.sister, d.sister);
    EXPECT_EQ(e.parent, d.parent);
    EXPECT_EQ(e.attrib, -3);
    EXPECT_EQ(img[1], 0x44);
    EXPECT_EQ(img[31], 0xA0);
}

// Whole header images, with every byte of every field told apart.
TEST(Format, Headers) {
    uint8_t h[28];
    // The three fields start at 16, after the longer signature; in the 1.0 header below the same
    // three start at 12.
    header12{0x04030201u, 0x08070605u, 0x0C0B0A09u}.store(h);
    const uint8_t want12[28] = {'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'T', 'E', 'L',
                                'I', 'X', ' ', '1', '.', '2', 1,   2,   3,   4,
                                5,   6,   7,   8,   9,   10,  11,  12};
    EXPECT_EQ(std::memcmp(h, want12, sizeof h), 0);
    const header12 back12 = header12::load(h);
    EXPECT_EQ(back12.firstfree, 0x04030201u);
    EXPECT_EQ(back12.first, 0x08070605u);
    EXPECT_EQ(back12.nolines, 0x0C0B0A09u);
    uint8_t o[24];
    testcat::storeheader10({0x04030201u, 0x08070605u, 0x0C0B0A09u}, o);
    const uint8_t want10[24] = {'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'T', 'E', 'L', 'I', 'X',
                                1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12};
    EXPECT_EQ(std::memcmp(o, want10, sizeof o), 0);
    const header10 back = header10::load(o);
    EXPECT_EQ(back.firstfree, 0x04030201u);
    EXPECT_EQ(back.first, 0x08070605u);
    EXPECT_EQ(back.nolines, 0x0C0B0A09u);
}
