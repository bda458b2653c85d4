// The pins' pictures, read pixel by pixel: the task pin's two colours, and
// the photo pin's crop, rounded clip, white stroke and shadow.
#include "pin_pictures.h"

#include <gtest/gtest.h>

namespace nimbrel::ui {
namespace {

// The colour at a point (in points) of a picture made for any density.
QColor at(const QImage& image, double x, double y) {
  const double d = image.devicePixelRatio();
  return image.pixelColor(int(x * d), int(y * d));
}

TEST(PinPicturesTest, TaskPinsInTheAccentColourOrOrangeWhenSelected) {
  const QImage plain = PinPictures::taskPin(false), selected = PinPictures::taskPin(true);
  EXPECT_EQ(plain.deviceIndependentSize(), QSizeF(30, 30));
  EXPECT_EQ(at(plain, 5, 15), QColor(0x0a, 0x64, 0xd2));  // inside the ring, beside the symbol
  EXPECT_EQ(at(selected, 5, 15), QColor(0xff, 0x95, 0x00));
  EXPECT_EQ(at(plain, 15, 1), QColor(Qt::white));  // the white ring at the top
  EXPECT_EQ(at(plain, 1, 1).alpha(), 0);             // round: the corners are clear
  // Drawn once each.
  EXPECT_EQ(PinPictures::taskPin(false).cacheKey(), plain.cacheKey());
}

TEST(PinPicturesTest, APhotoIsCroppedIntoAStrokedRoundedFrameWithAShadow) {
  // A wide picture: red in its middle, blue at its sides, which the crop
  // cuts off.
  QImage wide(240, 120, QImage::Format_RGB32);
  wide.fill(Qt::blue);
  for (int y = 0; y < 120; ++y) {
    for (int x = 60; x < 180; ++x) wide.setPixelColor(x, y, Qt::red);
  }
  const QImage pin = PinPictures::photoPin(wide);
  const double m = PinPictures::kShadowMargin, s = PinPictures::kPhoto;
  ASSERT_EQ(pin.deviceIndependentSize(), QSizeF(s + 2 * m, s + 2 * m));
  const struct {
    const char* where;
    double x, y;
    QColor want;
  } cases[] = {
      {"the middle", m + s / 2, m + s / 2, Qt::red},
      {"the left edge inside the stroke", m + 4, m + s / 2, Qt::red},  // the blue sides are cropped off
      {"the stroke", m + 1.5, m + s / 2, Qt::white},
      {"the stroke at the bottom", m + s / 2, m + s - 1.5, Qt::white},
  };
  for (const auto& c : cases) EXPECT_EQ(at(pin, c.x, c.y), c.want) << c.where;
  // The frame's corner is cut round: a point just inside the square's
  // corner is not the frame.
  EXPECT_LT(at(pin, m + 0.5, m + 0.5).alpha(), 128);
  // A soft black shadow just outside the frame, fading to nothing.
  const QColor shadow = at(pin, m - 1, m + s / 2);
  EXPECT_GT(shadow.alpha(), 10);
  EXPECT_LT(shadow.alpha(), 90);
  EXPECT_EQ(shadow.red(), 0);
  EXPECT_EQ(at(pin, 0.5, 0.5).alpha(), 0);
  EXPECT_GT(at(pin, m - 1, m + s / 2).alpha(), at(pin, 0.5, m + s / 2).alpha());
}

TEST(PinPicturesTest, APhotoWithoutAThumbnailShowsThePlaceholder) {
  const QImage pin = PinPictures::photoPin({});
  const double m = PinPictures::kShadowMargin, s = PinPictures::kPhoto;
  EXPECT_EQ(at(pin, m + 8, m + 8), QColor(0xec, 0xec, 0xf0));  // the grey fill
  EXPECT_EQ(at(pin, m + 1.5, m + s / 2), QColor(Qt::white));
  // Without a loader, a file's picture is the placeholder, kept per file.
  PinPictures pictures;
  FileItem f;
  f.id = QStringLiteral("f1");
  f.name = QStringLiteral("a.jpg");
  const QImage first = pictures.photo(f);
  EXPECT_EQ(first, pin);
  EXPECT_EQ(pictures.photo(f).cacheKey(), first.cacheKey());
}

}  // namespace
}  // namespace nimbrel::ui
