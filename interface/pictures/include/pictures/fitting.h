// Sizes a decoder draws at, shared by the decoders and the PDF pages.
#pragma once

#include <QSize>
#include <QSizeF>

#include <algorithm>
#include <cmath>

namespace nimbrel::ui {

// Half away from zero, at least 1.
inline int roundedEdge(double v) { return std::max(1, static_cast<int>(std::lround(v))); }

// The size natural fitted within box, its shape kept.
inline QSize fitted(QSizeF natural, QSize box) {
  const double scale = std::min(box.width() / natural.width(), box.height() / natural.height());
  return QSize(std::min(box.width(), roundedEdge(natural.width() * scale)),
               std::min(box.height(), roundedEdge(natural.height() * scale)));
}

}  // namespace nimbrel::ui
