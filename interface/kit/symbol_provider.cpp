#include "kit/symbol_provider.h"

#include <QPainter>
#include <QSvgRenderer>

namespace nimbrel::ui {

QImage renderSymbol(const QString& name, QSize size, std::optional<QColor> tint) {
  if (size.isEmpty()) size = QSize(16, 16);
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  // Names are single path elements of our own icon folder.
  if (name.isEmpty() || name.contains(u'/') || name.startsWith(u'.')) return image;
  QSvgRenderer svg(QStringLiteral(":/Nimbrel/Kit/icons/") + name + QStringLiteral(".svg"));
  if (!svg.isValid()) return image;
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter);
  }
  if (!tint) return image;

  // Each pixel's lightness says how much of white it keeps: black becomes
  // the tint, white stays white, grey lies between; alpha is kept.
  const double tr = tint->redF(), tg = tint->greenF(), tb = tint->blueF(), ta = tint->alphaF();
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = line[x];
      const int a = qAlpha(p);
      if (a == 0) continue;
      // Unpremultiplied lightness in 0..1.
      const double light = (qRed(p) + qGreen(p) + qBlue(p)) / (3.0 * a);
      const double alpha = a / 255.0 * ta;
      auto channel = [&](double t) { return static_cast<int>(((t + (1.0 - t) * light) * alpha) * 255.0 + 0.5); };
      line[x] = qRgba(channel(tr), channel(tg), channel(tb), static_cast<int>(alpha * 255.0 + 0.5));
    }
  }
  return image;
}

SymbolProvider::SymbolProvider() : QQuickImageProvider(QQmlImageProviderBase::Image) {}

QImage SymbolProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const qsizetype slash = id.indexOf(u'/');
  const QString name = slash < 0 ? id : id.left(slash);
  std::optional<QColor> tint;
  if (slash >= 0) {
    const QColor c(QStringLiteral("#") + id.mid(slash + 1));
    if (c.isValid()) tint = c;
  }
  QImage image = renderSymbol(name, requestedSize, tint);
  if (size != nullptr) *size = image.size();
  return image;
}

}  // namespace nimbrel::ui
