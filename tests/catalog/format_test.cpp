#include "catalog/format.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace catalog;
using namespace testcat;

TEST(Format, TheFirstSixteenBytesDecide) {
    struct row {
        const char* title;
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
    put32(b, 12, 841888032u); // the four bytes " 1.2"
    EXPECT_FALSE(is10(b.data()));
    EXPECT_TRUE(is12(b.data()));
}

TEST(Format, ProbeOfShortMissingAndOtherFiles) {
    ttempdir t;
    save(t.path("short.qx"), bytes{'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'T', 'E', 'L', 'I', 'X'});
    save(t.path("ok.qx"), write10({}, {}));
    save(t.path("new.qx"), bytes(std::begin(sig12), std::end(sig12) - 1));
    EXPECT_EQ(probefile(t.path("short.qx")), kind::other);
    EXPECT_EQ(probefile(t.path("ok.qx")), kind::catalog10);
    EXPECT_EQ(probefile(t.path("new.qx")), kind::catalog12);
    EXPECT_EQ(probefile(t.path("missing.qx")), kind::unreadable);
    std::filesystem::create_directory(t.path("dir.qx"));
    EXPECT_NE(probefile(t.path("dir.qx")), kind::catalog10);
}

TEST(Format, OldNodeImage) {
    // level 258, size 1000, attrib 16, open 1, name "A"
    uint8_t raw[104] = {};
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
    d.store(back);
    EXPECT_EQ(std::memcmp(raw, back, 104), 0);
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

TEST(Format, Headers) {
    uint8_t h[28];
    header12{70, 28, 5}.store(h);
    EXPECT_EQ(std::memcmp(h, "QUORVANTELIX 1.2", 16), 0);
    EXPECT_EQ(h[16], 70);
    EXPECT_EQ(h[20], 28);
    EXPECT_EQ(h[24], 5);
    uint8_t o[24];
    header10{1, 2, 3}.store(o);
    header10 back = header10::load(o);
    EXPECT_EQ(back.firstfree, 1u);
    EXPECT_EQ(back.first, 2u);
    EXPECT_EQ(back.nolines, 3u);
}
