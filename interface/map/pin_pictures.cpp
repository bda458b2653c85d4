/*
 * Draws the pictures of map pins and keeps the photo ones by file id. A task pin is one of two
 * shared images, while a photo pin starts as a shared placeholder. photo() asks the thumbnail
 * loader for the real picture; its answer replaces the entry's picture and emits photoReady with
 * the id, so a caller should then fetch the picture again. keep() drops entries no longer wanted,
 * and an answer that finds no entry is ignored.
 */
#include "pin_pictures.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <vector>

#include "environment/thumbnails.h"
#include "kit/symbol_provider.h"

namespace nimbrel::ui {

namespace {

const QColor kAccent(0x0a, 0x64, 0xd2);
const QColor kSelected(0xff, 0x95, 0x00);
const QColor kFrameFill(0xec, 0xec, 0xf0);
const QColor kPlaceholderSymbol(0x8a, 0x8a, 0x90);
constexpr qreal kTaskSymbol = 16;
constexpr qreal kPhotoSymbol = 20;
constexpr qreal kTaskBorder = 2;
// Black at a third, as the shadow's strongest.
constexpr int kShadowAlpha = 84;

// Rounds up so that a fraction of a pixel is not cut off: 27 points at a ratio of 1.5 give 41
// pixels. With the ratio set on the image, painters on it work in points.
QImage blank(qreal points, qreal dpr) {
  const int px = static_cast<int>(std::ceil(points * dpr));
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setDevicePixelRatio(dpr);
  return image;
}

// One pass of a box blur of the given radius along rows (or columns) of an
// 8-bit alpha image; three passes come close to a Gaussian.
void boxBlur(QImage& alpha, int radius, bool rows) {
  const int w = alpha.width(), h = alpha.height();
  const int lines = rows ? h : w, length = rows ? w : h;
  // Holds the line's original values, since the loop below overwrites the pixels while the window
  // still needs the old ones.
  std::vector<int> line(length);
  const int window = 2 * radius + 1;
  uchar* const bits = alpha.bits();
  const qsizetype stride = alpha.bytesPerLine();
  for (int l = 0; l < lines; ++l) {
    auto at = [&](int i) -> uchar& { return rows ? bits[l * stride + i] : bits[i * stride + l]; };
    for (int i = 0; i < length; ++i) line[i] = at(i);
    int sum = 0;
    // The sum for pixel 0. Pixels outside the line count as 0 but the divisor stays the full
    // window, so the blur fades towards the edges: with radius 2, a lone 100 becomes 20 on each of
    // five pixels.
    for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < length) ? line[i] : 0;
    for (int i = 0; i < length; ++i) {
      at(i) = static_cast<uchar>(sum / window);
      const int out = i - radius, in = i + radius + 1;
      sum += (in < length ? line[in] : 0) - (out >= 0 ? line[out] : 0);
    }
  }
}

}  // namespace

PinPictures::PinPictures(QObject* parent) : QObject(parent) {}

// The highest ratio among the screens, at least 1, so a picture has enough pixels for the densest
// of them.
qreal PinPictures::density() {
  qreal dpr = 1;
  for (const QScreen* s : QGuiApplication::screens()) dpr = std::max(dpr, s->devicePixelRatio());
  return dpr;
}

QImage PinPictures::taskPin(bool selected) {
  // Drawn once each: every task pin shares one of the two.
  static const auto draw = [](const QColor& fill) {
    const qreal dpr = density();
    QImage image = blank(kTaskPin, dpr);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, kTaskBorder));
    p.setBrush(fill);
    // A stroke is centred on its outline, so half its width is left free: with a border of 2 the
    // outline starts at 1 and the stroke covers 0 to 2, uncut by the image's edge.
    const qreal inset = kTaskBorder / 2;
    p.drawEllipse(QRectF(inset, inset, kTaskPin - kTaskBorder, kTaskPin - kTaskBorder));
    const QSize symbol(qRound(kTaskSymbol * dpr), qRound(kTaskSymbol * dpr));
    const qreal at = (kTaskPin - kTaskSymbol) / 2;
    p.drawImage(QRectF(at, at, kTaskSymbol, kTaskSymbol), renderSymbol(QStringLiteral("checklist"), symbol, Qt::white));
    return image;
  };
  // Made on the first call, so the density of that moment stays for the life of the program.
  static const QImage plain = draw(kAccent);
  static const QImage orange = draw(kSelected);
  return selected ? orange : plain;
}

QImage PinPictures::photoPin(const QImage& thumbnail) {
  const qreal dpr = density();
  const qreal m = kShadowMargin;
  QImage image = blank(kPhoto + 2 * m, dpr);
  const QRectF frame(m, m, kPhoto, kPhoto);
  QPainterPath rounded;
  rounded.addRoundedRect(frame, kPhotoRadius, kPhotoRadius);

  // The shadow: the frame's shape, blurred, under everything else.
  QImage shadow(image.size(), QImage::Format_Alpha8);
  shadow.fill(0);
  {
    QPainter p(&shadow);
    p.setRenderHint(QPainter::Antialiasing);
    // The shadow image has no pixel ratio of its own, so points are scaled to pixels by hand;
    // boxBlur also counts in pixels.
    p.scale(dpr, dpr);
    p.fillPath(rounded, QColor(0, 0, 0, kShadowAlpha));
  }
  // Three passes spread the shape by 3 * radius pixels, roughly one and a half times
  // kShadowRadius; whatever passes the margin is lost at the image's edge.
  const int radius = std::max(1, qRound(kShadowRadius * dpr / 2));
  for (int pass = 0; pass < 3; ++pass) {
    boxBlur(shadow, radius, true);
    boxBlur(shadow, radius, false);
  }

  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  {
    QImage tinted(image.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::black);
    QPainter t(&tinted);
    // Keeps the black in proportion to the shadow's alpha. Both images are still at ratio 1 here,
    // so they match pixel for pixel; the ratio is set afterwards, for drawing in points.
    t.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    t.drawImage(0, 0, shadow);
    t.end();
    tinted.setDevicePixelRatio(dpr);
    p.drawImage(QPointF(0, 0), tinted);
  }
  p.save();
  p.setClipPath(rounded);
  p.fillPath(rounded, kFrameFill);
  if (thumbnail.isNull()) {
    const QSize symbol(qRound(kPhotoSymbol * dpr), qRound(kPhotoSymbol * dpr));
    const QRectF at(frame.center() - QPointF(kPhotoSymbol / 2, kPhotoSymbol / 2), QSizeF(kPhotoSymbol, kPhotoSymbol));
    p.drawImage(at, renderSymbol(QStringLiteral("photo"), symbol, kPlaceholderSymbol));
  } else {
    // Cropped to fill the frame, its middle kept.
    const QSizeF src = thumbnail.size();
    // The larger ratio makes the shorter side fill the frame: for 400 by 200 the part taken is 200
    // by 200, starting at x 100, y 0.
    const qreal scale = std::max(kPhoto / src.width(), kPhoto / src.height());
    const QSizeF part(kPhoto / scale, kPhoto / scale);
    const QRectF from(QPointF((src.width() - part.width()) / 2, (src.height() - part.height()) / 2), part);
    p.drawImage(frame, thumbnail, from);
  }
  // Lifts the clip before the border is drawn.
  p.restore();
  // The white stroke lies inside the frame, as its border.
  p.setPen(QPen(Qt::white, kPhotoStroke));
  p.setBrush(Qt::NoBrush);
  const qreal in = kPhotoStroke / 2;
  p.drawRoundedRect(frame.adjusted(in, in, -in, -in), kPhotoRadius - in, kPhotoRadius - in);
  return image;
}

QImage PinPictures::photo(const FileItem& file) {
  const QSizeF size(kPhoto, kPhoto);
  const QString key = Thumbnails::cacheKey(file, size);
  Entry& e = photos_[file.id];
  // A new entry or a changed key starts again from the placeholder, and may ask again.
  if (e.key != key || e.picture.isNull()) {
    static const QImage placeholder = photoPin({});
    e.key = key;
    e.picture = placeholder;
    e.asked = false;
  }
  // Without env_ nothing is marked as asked, so a later call can still ask. After a failed load
  // asked stays true, and the placeholder remains until the key changes or the entry is dropped.
  if (!e.asked && env_) {
    e.asked = true;
    Thumbnails::of(env_)->image(file, size, this, [this, id = file.id, key](std::optional<QImage> image) {
      auto it = photos_.find(id);
      // A thumbnail too small to be one is the loader's "no picture".
      if (it == photos_.end() || it->key != key || !image || image->width() < 2) return;
      it->picture = photoPin(*image);
      emit photoReady(id);
    });
  }
  return e.picture;
}

void PinPictures::keep(const QSet<QString>& ids) {
  for (auto it = photos_.begin(); it != photos_.end();) {
    // erase() returns the next iterator, so the loop advances by either branch and not in its
    // header.
    it = ids.contains(it.key()) ? std::next(it) : photos_.erase(it);
  }
}

}  // namespace nimbrel::ui
