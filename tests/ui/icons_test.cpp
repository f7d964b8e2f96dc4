// The icon: the 32-pixel artwork in the 16 VGA colours, and in every other
// size a desktop asks for the same picture drawn anew with smooth edges, as
// the SVG of the scalable icon draws it too.
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QString>

#include <cstdlib>
#include <set>

using testcat::ttempdir;

namespace {

QImage load(const QString& path) {
    return QImage(path).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

const std::set<QRgb> vga = {0xFF000000, 0xFF800000, 0xFF008000, 0xFF808000, 0xFF000080, 0xFF800080,
                            0xFF008080, 0xFFC0C0C0, 0xFF808080, 0xFFFF0000, 0xFF00FF00, 0xFFFFFF00,
                            0xFF0000FF, 0xFFFF00FF, 0xFF00FFFF, 0xFFFFFFFF};

// The pixels that are neither transparent nor one of the artwork's colours:
// the edges a drawing smooths, which scaled pixel art never has.
int smoothed(const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            n += qAlpha(p) != 0 && !vga.count(p);
        }
    return n;
}

// The mean colour (premultiplied, with alpha) of each of 8 x 8 blocks.
std::vector<QColor> blocks(const QImage& img) {
    std::vector<QColor> out;
    const int b = img.width() / 8;
    for (int by = 0; by < 8; ++by)
        for (int bx = 0; bx < 8; ++bx) {
            long r = 0, g = 0, bl = 0, a = 0;
            for (int y = by * b; y < (by + 1) * b; ++y)
                for (int x = bx * b; x < (bx + 1) * b; ++x) {
                    const QRgb p = img.pixel(x, y);
                    r += qRed(p), g += qGreen(p), bl += qBlue(p), a += qAlpha(p);
                }
            const long n = long(b) * b;
            out.emplace_back(int(r / n), int(g / n), int(bl / n), int(a / n));
        }
    return out;
}

// How many of the 64 blocks of two pictures differ by more than TOLERANCE
// in a channel.
int differentblocks(const QImage& one, const QImage& other, int tolerance) {
    const std::vector<QColor> a = blocks(one), b = blocks(other);
    int n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += std::abs(a[i].red() - b[i].red()) > tolerance ||
             std::abs(a[i].green() - b[i].green()) > tolerance ||
             std::abs(a[i].blue() - b[i].blue()) > tolerance ||
             std::abs(a[i].alpha() - b[i].alpha()) > tolerance;
    return n;
}

} // namespace

TEST(Icons, TheArtworkIsThirtyTwoPixelsInTheSixteenColours) {
    const QImage art = load(ICONDIR "/MAINICON.png");
    ASSERT_EQ(art.width(), 32);
    ASSERT_EQ(art.height(), 32);
    EXPECT_EQ(smoothed(art), 0);
}

// Each size is the artwork's picture, block by block (but where the digits
// are drawn in another hand: four blocks here), drawn: with edges smoothed,
// not pixels of the artwork made larger or dropped.
TEST(Icons, EverySizeIsTheArtworksPictureDrawnAnew) {
    const QImage art = load(ICONDIR "/MAINICON.png");
    for (int size : {16, 24, 48, 64, 128, 256}) {
        const QImage img = load(QString(ICONDIR "/MAINICON-%1.png").arg(size));
        ASSERT_EQ(img.width(), size);
        ASSERT_EQ(img.height(), size);
        EXPECT_GT(smoothed(img), size) << size << " pixels";
        if (size % 8 == 0) {
            EXPECT_LE(differentblocks(img, art, 40), 8) << size << " pixels";
        }
    }
    // A picture turned over is not the same picture.
    const QImage big = load(ICONDIR "/MAINICON-256.png");
    EXPECT_GT(differentblocks(big.mirrored(true, false), art, 40), 20);
}

// The scalable icon, drawn by another program, is the same drawing as the
// largest PNG, to within the smoothing of its edges.
TEST(Icons, TheScalableIconIsTheSameDrawing) {
    ttempdir t;
    const std::string convert =
        "rsvg-convert -w 256 -h 256 -o '" + t.path("svg.png") + "' '" + ICONDIR + "/MAINICON.svg'";
    ASSERT_EQ(std::system(convert.c_str()), 0) << convert;
    const QImage svg = load(QString::fromStdString(t.path("svg.png")));
    const QImage png = load(ICONDIR "/MAINICON-256.png");
    ASSERT_EQ(svg.size(), png.size());
    long far = 0, total = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            const QRgb a = svg.pixel(x, y), b = png.pixel(x, y);
            const int d =
                std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            total += d;
            far += d > 64;
        }
    EXPECT_LT(far, 256 * 256 / 200) << "pixels far apart";
    EXPECT_LT(double(total) / (256 * 256), 2.0) << "mean difference";
    EXPECT_EQ(differentblocks(svg, png, 8), 0);
}
