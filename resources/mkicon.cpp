// mkicon: writes the icon MAINICON as a 16-colour .ico with its mask and as
// a PNG of the same 32-pixel picture; and the icon drawn anew from the same
// design, as shapes on the artwork's grid, as an SVG and as PNGs of other
// sizes with smooth edges.
//   mkicon OUT.ico OUT.png OUT.svg [SIZE SIZED.png]...
#include "resources/resources.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Low byte first, as .ico and deflate want it; bits above the sixteenth are dropped.
void le16(bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void le32(bytes& b, uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}
// High byte first, the order of PNG's numbers and of the zlib checksum.
void be32(bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// Builds the file front to back, so the sizes are worked out before anything is written. For 32 x
// 32 the picture takes 512 bytes and the mask 128, which makes imgsize 40 + 64 + 512 + 128 = 744.
// Picture rows get no padding, which meets the bitmap rule of 4-byte rows only for widths that are
// multiples of 8.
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
    // Where the image starts: after the 6-byte file header and the one 16-byte directory entry.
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
    // Bitmap rows go from the bottom up. Two pixels share a byte, the left one in the high half; a
    // transparent pixel is stored as colour 0, and the mask below is what hides it.
    for (int y = h - 1; y >= 0; --y)
        for (int x = 0; x < w; x += 2) {
            int a = owl::iconpixel(ic, x, y), c = owl::iconpixel(ic, x + 1, y);
            b.push_back(uint8_t(((a < 0 ? 0 : a) << 4) | (c < 0 ? 0 : c)));
        }
    // The mask has one bit a pixel, set where the picture is transparent, in rows padded to 32
    // bits. Padding columns count as transparent, and testing them first keeps iconpixel() from
    // being asked for a column past the width.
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

// CRC-32 bit by bit, low bit first. 0u - (c & 1) is all ones or zero, so the polynomial is mixed
// in only when the bit shifted out was 1. The final inversion is left to the caller; chunk() does
// it.
uint32_t crc(const uint8_t* p, size_t n, uint32_t c = 0xFFFFFFFFu) {
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return c;
}

// The length counts the data alone, while the checksum covers the type and the data; td joins the
// two for it. type must have at least four characters.
void chunk(bytes& png, const char* type, const bytes& data) {
    be32(png, uint32_t(data.size()));
    bytes td(type, type + 4);
    td.insert(td.end(), data.begin(), data.end());
    png.insert(png.end(), td.begin(), td.end());
    be32(png, crc(td.data(), td.size()) ^ 0xFFFFFFFFu);
}

// A PNG of SIZE x SIZE pixels given as 0xAARRGGBB.
bytes png(const std::vector<uint32_t>& pixels, int size) {
    // Each row is a filter byte and then its pixels as R, G, B, A, so 32 x 32 pixels make 32 * (1
    // + 128) = 4128 bytes.
    bytes raw;
    for (int y = 0; y < size; ++y) {
        raw.push_back(0); // no filter
        for (int x = 0; x < size; ++x) {
            const uint32_t c = pixels[size_t(y * size + x)];
            raw.push_back(uint8_t(c >> 16));
            raw.push_back(uint8_t(c >> 8));
            raw.push_back(uint8_t(c));
            raw.push_back(uint8_t(c >> 24));
        }
    }
    // zlib stream of stored deflate blocks.
    bytes z{0x78, 0x01};
    // A stored block's length has 16 bits, so the data is cut at 65535 bytes; the length is
    // followed by its complement, and only the last block carries the flag 1. At 256 x 256 the
    // 262400 bytes become four full blocks and one of 260.
    for (size_t at = 0; at < raw.size();) {
        size_t n = std::min<size_t>(65535, raw.size() - at);
        z.push_back(at + n == raw.size() ? 1 : 0);
        le16(z, uint32_t(n));
        le16(z, uint32_t(~n & 0xFFFF));
        z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
        at += n;
    }
    // Adler-32, taken over the uncompressed bytes and not over the blocks. Reducing at each step
    // keeps both sums below 65521, so they fit the two halves of the word.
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
    // Eight bits a channel, colour type 6 (RGBA), then the standard compression and filter methods
    // and no interlacing.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    return out;
}

// The artwork as RGBA pixels, transparent where its mask is.
std::vector<uint32_t> artwork(const owl::dlgicon& ic) {
    std::vector<uint32_t> pixels;
    for (int y = 0; y < ic.height; ++y)
        for (int x = 0; x < ic.width; ++x) {
            const int i = owl::iconpixel(ic, x, y);
            pixels.push_back(i < 0 ? 0 : 0xFF000000u | ic.palette[i]);
        }
    return pixels;
}

// The design drawn anew: the artwork's picture as shapes on its grid of 32
// units (a pixel of the artwork is a unit square, y going down), drawn one
// over another in order.
struct tpoint {
    double x, y;
};
// covers() and svg() each switch on kind, so a new kind needs a case in both or it is missing from
// one of the outputs.
struct tshape {
    enum tkind { box, polygon, line, dot } kind;
    std::vector<tpoint> points; // box: two corners; polygon: corners; line: points; dot: centre
    double size;                // box: corner radius; line: width; dot: radius
    uint32_t colour;            // 0xRRGGBB
};

constexpr double glyphwidth = 2.4, dotwidth = 0.8, glyphgap = 0.5, stroke = 1;

// The text "1.0" or "1.2" in strokes, LEFT and TOP its corner, HEIGHT high.
void text(std::vector<tshape>& shapes, const char* s, double left, double top, double height) {
    const double h = stroke / 2, bottom = top + height;
    for (double x = left; *s; ++s) {
        const double w = *s == '.' ? dotwidth : glyphwidth;
        // The radius is taken to the middle of the stroke, half a stroke inside the cell, so the
        // ink stays within the glyph's width: 2.4 / 2 - 0.5 = 0.7.
        const double cx = x + w / 2, rx = w / 2 - h;
        std::vector<tpoint> p;
        // Angles are in degrees, 0 to the right and growing anticlockwise; the sine is subtracted
        // because y goes down. Both ends are included, so 0 to 360 repeats the first point and
        // closes the ring.
        auto arc = [&](double cy, double ry, double from, double to, int steps) {
            for (int i = 0; i <= steps; ++i) {
                const double a = (from + (to - from) * i / steps) * M_PI / 180;
                p.push_back({cx + rx * std::cos(a), cy - ry * std::sin(a)});
            }
        };
        switch (*s) {
        case '1':
            p = {{x + 0.25 * w, top + h + 0.25 * height},
                 {x + 0.6 * w, top + h},
                 {x + 0.6 * w, bottom - h}};
            break;
        case '0':
            arc(top + height / 2, height / 2 - h, 0, 360, 48);
            break;
        case '2':
            // The bow starts at the upper left, goes over the top and ends at the lower right; the
            // two points added after it make the slanting stroke to the lower left and the base.
            arc(top + h + rx, rx, 160, -35, 24);
            p.push_back({x + h, bottom - h});
            p.push_back({x + w - h, bottom - h});
            break;
        case '.':
            // The full stop adds its own shape and leaves p empty, so no line is added for it
            // below.
            shapes.push_back({tshape::dot, {{cx, bottom - 0.6 * stroke}}, 0.6 * stroke, 0x000000});
            break;
        }
        if (!p.empty())
            shapes.push_back({tshape::line, p, stroke, 0x000000});
        x += w + glyphgap;
    }
}

// Has to advance as text() does, but without a gap after the last glyph, or the captions would sit
// off centre. "1.0" is 2.4 + 0.5 + 0.8 + 0.5 + 2.4 = 6.6 wide, so centred on 6.5 it starts at 3.2.
double textwidth(const char* s) {
    double w = 0;
    for (const char* c = s; *c; ++c)
        w += (*c == '.' ? dotwidth : glyphwidth) + (c[1] ? glyphgap : 0);
    return w;
}

// An old grey catalog card "1.0", an arrow, a new white card "1.2" with red
// lines: where the artwork has them.
std::vector<tshape> design() {
    std::vector<tshape> d;
    auto box = [&](double x0, double y0, double x1, double y1, double r, uint32_t c) {
        d.push_back({tshape::box, {{x0, y0}, {x1, y1}}, r, c});
    };
    // A card's border is a full box with a smaller one painted on it, here 0.8 units wide, so the
    // order of these calls matters.
    box(1, 1, 12, 14, 1, 0x808080);
    box(1.8, 1.8, 11.2, 13.2, 0.4, 0xC0C0C0);
    text(d, "1.0", 6.5 - textwidth("1.0") / 2, 3, 5);
    box(3, 9, 10, 10, 0.5, 0x808080);
    box(3, 11, 10, 12, 0.5, 0x808080);
    // The shaft runs to 21 while the head starts at 20; the overlap leaves no seam between them.
    box(13, 14, 21, 17, 0, 0x0000FF);
    d.push_back({tshape::polygon, {{20, 10.5}, {26.5, 15.5}, {20, 20.5}}, 0, 0x0000FF});
    box(15, 19, 30, 32, 1, 0x000000);
    box(16, 20, 29, 31, 0.4, 0xFFFFFF);
    text(d, "1.2", 22.5 - textwidth("1.2") / 2, 21, 5);
    box(17, 27, 28, 28, 0.5, 0xFF0000);
    box(17, 29, 25, 30, 0.5, 0xFF0000);
    box(26, 29, 27, 30, 0.5, 0xFF0000);
    return d;
}

// Clamping t to 0..1 measures to the nearer end when p lies beyond the segment, which gives lines
// round ends. A segment of no length is treated as a point, to avoid dividing by zero.
double segmentdistance(tpoint p, tpoint a, tpoint b) {
    const double dx = b.x - a.x, dy = b.y - a.y, l = dx * dx + dy * dy;
    const double t = l == 0 ? 0 : std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / l, 0.0, 1.0);
    return std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy);
}

bool covers(const tshape& s, tpoint p) {
    switch (s.kind) {
    case tshape::box: {
        const tpoint a = s.points[0], b = s.points[1];
        if (p.x < a.x || p.x > b.x || p.y < a.y || p.y > b.y)
            return false;
        // dx and dy tell how far p is past the inner rectangle, and both are above zero only near
        // a corner, so just the corners are rounded off. For the box (1, 1)-(12, 14) with radius
        // 1, the point (1.1, 1.1) gives 0.81 + 0.81 > 1 and is outside. Radius 0 gives 0 <= 0 and
        // keeps square corners.
        const double dx = std::max({a.x + s.size - p.x, p.x - (b.x - s.size), 0.0});
        const double dy = std::max({a.y + s.size - p.y, p.y - (b.y - s.size), 0.0});
        return dx * dx + dy * dy <= s.size * s.size;
    }
    case tshape::polygon: {
        bool in = false;
        // Counts the edges to the right of p: an odd number means inside. j starts at the last
        // corner, which closes the outline.
        for (size_t i = 0, j = s.points.size() - 1; i < s.points.size(); j = i++) {
            const tpoint a = s.points[i], b = s.points[j];
            // Comparing with > on both ends counts a corner shared by two edges properly and skips
            // level edges, so the division is never by zero.
            if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x)
                in = !in;
        }
        return in;
    }
    case tshape::line:
        for (size_t i = 0; i + 1 < s.points.size(); ++i)
            if (segmentdistance(p, s.points[i], s.points[i + 1]) <= s.size / 2)
                return true;
        return false;
    case tshape::dot:
        return std::hypot(p.x - s.points[0].x, p.y - s.points[0].y) <= s.size;
    }
    return false;
}

// The design drawn at SIZE x SIZE pixels: each pixel the mean of 8 x 8
// samples of it (4 x 4 from 128 pixels on), transparent where no shape is.
std::vector<uint32_t> draw(const std::vector<tshape>& d, int size) {
    const int n = size >= 128 ? 4 : 8;
    std::vector<uint32_t> pixels;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            double r = 0, g = 0, b = 0;
            int hits = 0;
            for (int sy = 0; sy < n; ++sy)
                for (int sx = 0; sx < n; ++sx) {
                    // The middle of the sample in grid units: at size 32 the first sample of pixel
                    // 0 lies at 0.5 / 8 = 0.0625.
                    const tpoint p{(x + (sx + 0.5) / n) * 32 / size,
                                   (y + (sy + 0.5) / n) * 32 / size};
                    // Later shapes lie on top, so the search goes backwards and stops at the first
                    // hit; each sample counts one colour at most.
                    for (auto s = d.rbegin(); s != d.rend(); ++s)
                        if (covers(*s, p)) {
                            r += (s->colour >> 16) & 0xFF;
                            g += (s->colour >> 8) & 0xFF;
                            b += s->colour & 0xFF;
                            ++hits;
                            break;
                        }
                }
            if (hits == 0) {
                pixels.push_back(0);
                continue;
            }
            // The colour is the mean of the samples that hit, not of all, since PNG keeps colour
            // apart from alpha; otherwise edges would darken. With 16 of 64 samples hit, alpha is
            // 64 and the colour keeps its full strength.
            auto channel = [&](double v) { return uint32_t(std::lround(v / hits)); };
            const uint32_t a = uint32_t(std::lround(255.0 * hits / (n * n)));
            pixels.push_back(a << 24 | channel(r) << 16 | channel(g) << 8 | channel(b));
        }
    return pixels;
}

// The design as an SVG of the same shapes, 256 pixels by default.
std::string svg(const std::vector<tshape>& d) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" "
                      "viewBox=\"0 0 32 32\">\n";
    // Rounding leftovers near zero are written as 0, not as "-0" or with an exponent. The numeric
    // locale must use a dot, as a decimal comma would break the point lists.
    auto num = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.4g", std::abs(v) < 5e-5 ? 0.0 : v);
        return std::string(b);
    };
    auto colour = [](uint32_t c) {
        char b[8];
        std::snprintf(b, sizeof b, "#%06x", unsigned(c));
        return std::string(b);
    };
    auto points = [&](const std::vector<tpoint>& ps) {
        std::string t;
        for (const tpoint& p : ps)
            t += (t.empty() ? "" : " ") + num(p.x) + "," + num(p.y);
        return t;
    };
    // SVG paints in document order, so keeping the order of d puts the same shapes on top as
    // draw() does.
    for (const tshape& s : d) {
        switch (s.kind) {
        case tshape::box:
            out += "  <rect x=\"" + num(s.points[0].x) + "\" y=\"" + num(s.points[0].y) +
                   "\" width=\"" + num(s.points[1].x - s.points[0].x) + "\" height=\"" +
                   num(s.points[1].y - s.points[0].y) + "\" rx=\"" + num(s.size) + "\" fill=\"" +
                   colour(s.colour) + "\"/>\n";
            break;
        case tshape::polygon:
            out += "  <polygon points=\"" + points(s.points) + "\" fill=\"" + colour(s.colour) +
                   "\"/>\n";
            break;
        case tshape::line:
            // Round caps and joins match what covers() gives a line through its distance test.
            out += "  <polyline points=\"" + points(s.points) + "\" fill=\"none\" stroke=\"" +
                   colour(s.colour) + "\" stroke-width=\"" + num(s.size) +
                   "\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n";
            break;
        case tshape::dot:
            out += "  <circle cx=\"" + num(s.points[0].x) + "\" cy=\"" + num(s.points[0].y) +
                   "\" r=\"" + num(s.size) + "\" fill=\"" + colour(s.colour) + "\"/>\n";
            break;
        }
    }
    return out + "</svg>\n";
}

// Written data may still sit in the buffer, so a full disk can show up only at fclose(). It is
// called first in the condition so that the file is closed after a short write too.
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
    // The program's name, three outputs and pairs make argc even: 4, 6, 8 and so on. The icon must
    // be square because png() takes a single size for both sides.
    if (argc < 4 || argc % 2 != 0 || !ic || ic->width != ic->height) {
        std::fprintf(stderr, "usage: mkicon OUT.ico OUT.png OUT.svg [SIZE SIZED.png]...\n");
        return 2;
    }
    const std::vector<tshape> d = design();
    const std::string picture = svg(d);
    if (!save(argv[1], ico(*ic)) || !save(argv[2], png(artwork(*ic), ic->width)) ||
        !save(argv[3], bytes(picture.begin(), picture.end()))) {
        std::perror("mkicon");
        return 1;
    }
    for (int i = 4; i + 1 < argc; i += 2) {
        // A text that is no number becomes 0 and is refused with the other bad sizes. Sizes are
        // checked one by one, so files written before a bad one stay.
        const int size = std::atoi(argv[i]);
        if (size < 1 || size > 1024) {
            std::fprintf(stderr, "mkicon: bad size %s\n", argv[i]);
            return 2;
        }
        if (!save(argv[i + 1], png(draw(d, size), size))) {
            std::perror("mkicon");
            return 1;
        }
    }
    return 0;
}
