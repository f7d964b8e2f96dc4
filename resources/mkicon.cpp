// mkicon: writes the icon MAINICON as a 16-colour .ico with its mask and as
// a PNG of the same picture, and as PNGs of other sizes, scaled without
// blurring (each pixel is the nearest pixel of the artwork).
//   mkicon OUT.ico OUT.png [SIZE SIZED.png]...
#include "resources/resources.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

void le16(bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void le32(bytes& b, uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}
void be32(bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

bytes ico(const owl::dlgicon& ic) {
    const int w = ic.width, h = ic.height;
    const uint32_t xorsize = uint32_t(w * h / 2), andsize = uint32_t(((w + 31) / 32) * 4 * h);
    const uint32_t imgsize = 40 + 16 * 4 + xorsize + andsize;
    bytes b;
    le16(b, 0);
    le16(b, 1); // icon
    le16(b, 1); // one image
    b.push_back(uint8_t(w));
    b.push_back(uint8_t(h));
    b.push_back(16); // colours
    b.push_back(0);
    le16(b, 1); // planes
    le16(b, 4); // bits per pixel
    le32(b, imgsize);
    le32(b, 6 + 16);
    // BITMAPINFOHEADER; the height counts the image and its mask.
    le32(b, 40);
    le32(b, uint32_t(w));
    le32(b, uint32_t(h * 2));
    le16(b, 1);
    le16(b, 4);
    le32(b, 0);
    le32(b, xorsize + andsize);
    le32(b, 0);
    le32(b, 0);
    le32(b, 16);
    le32(b, 0);
    for (int i = 0; i < 16; ++i) {
        uint32_t c = ic.palette[i];
        b.push_back(uint8_t(c));       // blue
        b.push_back(uint8_t(c >> 8));  // green
        b.push_back(uint8_t(c >> 16)); // red
        b.push_back(0);
    }
    for (int y = h - 1; y >= 0; --y)
        for (int x = 0; x < w; x += 2) {
            int a = owl::iconpixel(ic, x, y), c = owl::iconpixel(ic, x + 1, y);
            b.push_back(uint8_t(((a < 0 ? 0 : a) << 4) | (c < 0 ? 0 : c)));
        }
    for (int y = h - 1; y >= 0; --y)
        for (int x = 0; x < (w + 31) / 32 * 32; x += 8) {
            uint8_t m = 0;
            for (int k = 0; k < 8; ++k)
                if (x + k >= w || owl::iconpixel(ic, x + k, y) < 0)
                    m |= uint8_t(0x80 >> k);
            b.push_back(m);
        }
    return b;
}

uint32_t crc(const uint8_t* p, size_t n, uint32_t c = 0xFFFFFFFFu) {
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return c;
}

void chunk(bytes& png, const char* type, const bytes& data) {
    be32(png, uint32_t(data.size()));
    bytes td(type, type + 4);
    td.insert(td.end(), data.begin(), data.end());
    png.insert(png.end(), td.begin(), td.end());
    be32(png, crc(td.data(), td.size()) ^ 0xFFFFFFFFu);
}

bytes png(const owl::dlgicon& ic, int size) {
    bytes raw;
    for (int y = 0; y < size; ++y) {
        raw.push_back(0); // no filter
        for (int x = 0; x < size; ++x) {
            int i = owl::iconpixel(ic, x * ic.width / size, y * ic.height / size);
            uint32_t c = i < 0 ? 0 : ic.palette[i];
            raw.push_back(uint8_t(c >> 16));
            raw.push_back(uint8_t(c >> 8));
            raw.push_back(uint8_t(c));
            raw.push_back(i < 0 ? 0 : 255);
        }
    }
    // zlib stream of stored deflate blocks.
    bytes z{0x78, 0x01};
    for (size_t at = 0; at < raw.size();) {
        size_t n = std::min<size_t>(65535, raw.size() - at);
        z.push_back(at + n == raw.size() ? 1 : 0);
        le16(z, uint32_t(n));
        le16(z, uint32_t(~n & 0xFFFF));
        z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
        at += n;
    }
    uint32_t a = 1, s = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        s = (s + a) % 65521;
    }
    be32(z, (s << 16) | a);

    bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bytes ihdr;
    be32(ihdr, uint32_t(size));
    be32(ihdr, uint32_t(size));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    return out;
}

bool save(const char* path, const bytes& b) {
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    const owl::dlgicon* ic = programresources().findicon("MAINICON");
    if (argc < 3 || argc % 2 == 0 || !ic || ic->width != ic->height) {
        std::fprintf(stderr, "usage: mkicon OUT.ico OUT.png [SIZE SIZED.png]...\n");
        return 2;
    }
    if (!save(argv[1], ico(*ic)) || !save(argv[2], png(*ic, ic->width))) {
        std::perror("mkicon");
        return 1;
    }
    for (int i = 3; i + 1 < argc; i += 2) {
        const int size = std::atoi(argv[i]);
        if (size < 1 || size > 1024) {
            std::fprintf(stderr, "mkicon: bad size %s\n", argv[i]);
            return 2;
        }
        if (!save(argv[i + 1], png(*ic, size))) {
            std::perror("mkicon");
            return 1;
        }
    }
    return 0;
}
