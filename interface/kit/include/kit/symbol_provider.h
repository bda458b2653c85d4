// Symbols: the app's line icons (kit/icons/<name>.svg), drawn at the size
// a view asks for and in the colour it names, for QML as
// "image://symbol/<name>" or "image://symbol/<name>/<rrggbb or aarrggbb>".
//
// The icons are drawn in black on transparent; a colour replaces the black
// and keeps white as it is (a white check on a filled circle stays white).
// Without a colour an icon keeps its own colours. An unknown name gives a
// blank image.
#pragma once

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QSize>
#include <QString>

#include <optional>

namespace nimbrel::ui {

// The icon drawn at size (16 × 16 when size is empty), tinted when a colour
// is given.
QImage renderSymbol(const QString& name, QSize size, std::optional<QColor> tint);

class SymbolProvider : public QQuickImageProvider {
 public:
  SymbolProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace nimbrel::ui
