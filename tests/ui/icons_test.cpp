// The icon in every size a desktop asks for, scaled from the 32-pixel
// artwork without blurring: each pixel is one of the artwork's.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>

TEST(Icons, EverySizeIsTheArtworkScaledWithoutBlurring) {
    const QImage art(QString(ICONDIR "/MAINICON.png"));
    ASSERT_EQ(art.width(), 32);
    ASSERT_EQ(art.height(), 32);
    for (int size : {16, 24, 48, 64, 128, 256}) {
        const QImage img(QString(ICONDIR "/MAINICON-%1.png").arg(size));
        ASSERT_EQ(img.width(), size);
        ASSERT_EQ(img.height(), size);
        int wrong = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                wrong += img.pixel(x, y) != art.pixel(x * 32 / size, y * 32 / size);
        EXPECT_EQ(wrong, 0) << size << " pixels";
    }
}
