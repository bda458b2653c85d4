/*
 * Paints a map that can be panned and zoomed, and keeps its child markers at their coordinates.
 * The camera is zoom_ and center_, a point in the unit square of the Web Mercator world, and its
 * changes pass through setCenterWorld, which wraps and clamps them and schedules a polish and a
 * repaint. updatePolish then collects the tiles into frame_ and places the markers, and paint
 * draws what was collected without asking for more. Input handlers move the camera with panBy and
 * zoomAround, and endMove, called at once or by the settle timer, announces the region where it
 * came to rest.
 */
#include "map_view.h"

#include <QFontMetricsF>
#include <QHoverEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTouchEvent>
#include <QWheelEvent>
#include <QtMath>

#include <algorithm>
#include <cmath>

#include "map_scale.h"
#include "map_tiles.h"

namespace nimbrel::ui {

namespace {

// In the item's points: a shorter movement between press and release still counts as a click.
constexpr double kDragThreshold = 4;
// Wheel and pinch steps restart this wait, so a run of them gives one regionChanged after the
// last.
constexpr int kSettleMs = 250;
constexpr double kMetresPerDegree = 111320;
const QColor kSea(0xaa, 0xd3, 0xdf);

}  // namespace

// ---- MapMarker ---------------------------------------------------------------

MapMarker::MapMarker(QQuickItem* parent) : QQuickItem(parent) {
  // The map places its markers while polishing. A marker with a picture also needs a repaint,
  // because the map paints that picture into its own surface.
  auto place = [this] {
    if (QQuickItem* p = parentItem()) {
      p->polish();
      if (!picture_.isNull()) p->update();
    }
  };
  connect(this, &MapMarker::coordinateChanged, this, place);
  connect(this, &QQuickItem::widthChanged, this, place);
  connect(this, &QQuickItem::heightChanged, this, place);
  // The map draws the picture, so it paints again when the marker shows,
  // hides or changes its place in the stacking order.
  auto repaint = [this] {
    if (QQuickItem* p = parentItem(); p && !picture_.isNull()) p->update();
  };
  connect(this, &QQuickItem::visibleChanged, this, repaint);
  connect(this, &QQuickItem::zChanged, this, repaint);
}

void MapMarker::setLatitude(double v) {
  if (coordinate_.latitude == v) return;
  coordinate_.latitude = v;
  emit coordinateChanged();
}

void MapMarker::setLongitude(double v) {
  if (coordinate_.longitude == v) return;
  coordinate_.longitude = v;
  emit coordinateChanged();
}

void MapMarker::setPicture(const QImage& picture) {
  // The key tells whether two images share the same data without comparing pixels. Equal pixels in
  // separate images count as a change.
  if (picture.cacheKey() == picture_.cacheKey()) return;
  picture_ = picture;
  // Repaints for a null picture too, so that the old one disappears.
  if (QQuickItem* p = parentItem()) p->update();
  emit pictureChanged();
}

// ---- MapView -------------------------------------------------------------------

MapView::MapView(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setFlag(ItemHasContents);
  setAcceptHoverEvents(true);
  setFlag(ItemIsFocusScope);
  setActiveFocusOnTab(true);
  setAcceptedMouseButtons(Qt::LeftButton);
  setAcceptTouchEvents(true);
  setFillColor(kSea);
  // Opaque painting promises that every pixel gets covered. The sea fill keeps that promise where
  // no tile is there yet; setRadius withdraws it for rounded corners.
  setOpaquePainting(true);
  settle_.setSingleShot(true);
  settle_.setInterval(kSettleMs);
  connect(&settle_, &QTimer::timeout, this, &MapView::endMove);
  setTiles(MapTiles::shared());
  urlTemplate_ = MapTiles::configuredUrlTemplate();
  attribution_ = MapTiles::configuredAttribution();
}

void MapView::setTiles(MapTiles* tiles) {
  // Without this the former source would go on triggering repaints.
  if (tiles_) disconnect(tiles_, nullptr, this, nullptr);
  tiles_ = tiles;
  if (tiles_) {
    connect(tiles_, &MapTiles::tileReady, this, [this] {
      // The polish collects the tile that arrived; a repaint alone would draw the old frame again.
      polish();
      update();
    });
  }
  polish();
  update();
}

// The side of the whole world in points: with 256-point tiles, 2048 at zoom 3.
double MapView::worldSize() const { return geo::kTileSize * std::exp2(zoom_); }

// The zoom at which the world is as tall as the item, so no empty band shows above or below: a
// height of 1024 gives log2(1024 / 256) = 2. Heights under one tile, zero included, give 0.
double MapView::minimumZoom() const { return std::max(0.0, std::log2(std::max(1.0, height()) / geo::kTileSize)); }

double MapView::centerLatitude() const { return geo::unproject(center_).latitude; }
double MapView::centerLongitude() const { return geo::unproject(center_).longitude; }

void MapView::setCenterLatitude(double v) {
  if (!std::isfinite(v)) return;
  unframe();
  setCenterWorld({center_.x(), geo::project({v, 0}).y()});
}

void MapView::setCenterLongitude(double v) {
  if (!std::isfinite(v)) return;
  unframe();
  setCenterWorld({geo::project({0, geo::wrapLongitude(v)}).x(), center_.y()});
}

void MapView::setZoom(double z) {
  if (!std::isfinite(z)) return;
  z = std::clamp(z, minimumZoom(), double(geo::kMaxZoom));
  // Compared after the clamp, so pushing against a zoom limit neither gives up the framing nor
  // announces anything.
  if (z == zoom_) return;
  unframe();
  zoom_ = z;
  setCenterWorld(center_);  // the clamp at the poles depends on the zoom
  // setCenterWorld stays silent when the centre is unchanged, so the new zoom is announced here.
  cameraMoved();
}

// Hovering is left on: a map that cannot be moved still reports the marker under the pointer.
void MapView::setInteractive(bool on) {
  if (interactive_ == on) return;
  interactive_ = on;
  setAcceptedMouseButtons(on ? Qt::LeftButton : Qt::NoButton);
  setAcceptTouchEvents(on);
  setActiveFocusOnTab(on);
  emit interactiveChanged();
}

void MapView::setTileUrlTemplate(const QString& t) {
  if (urlTemplate_ == t) return;
  urlTemplate_ = t;
  polish();
  update();
  emit tileUrlTemplateChanged();
}

namespace {
constexpr double kScaleMaxPoints = 100;
geo::ScaleBar scaleOf(double latitude, double zoom) {
  return geo::scaleBar(geo::metresPerPoint(latitude, zoom), kScaleMaxPoints,
                       QLocale().measurementSystem() != QLocale::MetricSystem);
}
}  // namespace

// Mercator stretches with latitude, so the bar holds for the centre: at 60° a metre takes twice
// the points it takes at the equator. Width and label come from the same calculation and therefore
// agree.
double MapView::scaleWidth() const { return scaleOf(centerLatitude(), zoom_).points; }
QString MapView::scaleText() const { return scaleOf(centerLatitude(), zoom_).label; }

void MapView::setRadius(double r) {
  // Negative, infinite and NaN radii all become 0, meaning square corners.
  r = std::isfinite(r) ? std::max(0.0, r) : 0.0;
  if (r == radius_) return;
  radius_ = r;
  // Rounded corners leave the item's corners clear.
  setOpaquePainting(radius_ == 0);
  setFillColor(radius_ == 0 ? kSea : QColor(Qt::transparent));
  update();
  emit radiusChanged();
}

void MapView::setAttribution(const QString& a) {
  if (attribution_ == a) return;
  attribution_ = a;
  update();
  emit attributionChanged();
}

void MapView::setCenterWorld(QPointF world) {
  // Keeps the fraction, so the map goes round without end: 1.25 becomes 0.25 and -0.1 becomes 0.9.
  double x = world.x() - std::floor(world.x());
  const double s = worldSize();
  const double half = height() / 2 / s;
  // Keeps the view inside the world from north to south. With a world of 1024 and a height of 512,
  // half is 0.25 and y stays within 0.25 to 0.75. A world no taller than the item is centred,
  // which also spares std::clamp a lower bound above its upper one.
  double y = s <= height() ? 0.5 : std::clamp(world.y(), half, 1 - half);
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  // Callers that need the announcement in any case first set center_ to (-1, -1), which no wrapped
  // x can equal.
  if (QPointF(x, y) == center_) return;
  center_ = {x, y};
  cameraMoved();
}

void MapView::cameraMoved() {
  polish();
  update();
  emit cameraChanged();
}

// The x is not wrapped: it falls below 0 or rises above 1 when the view crosses the 180th
// meridian. prepareTiles counts on this to walk from the left edge to the right.
QPointF MapView::toWorld(QPointF point) const {
  const double s = worldSize();
  return {center_.x() + (point.x() - width() / 2) / s, center_.y() + (point.y() - height() / 2) / s};
}

geo::Region MapView::region() const {
  const double s = worldSize();
  // The edges are cut to the world before they are turned into latitudes. The longitude span has
  // no such cut and passes 360 when the item is wider than the world.
  const double top = std::max(0.0, center_.y() - height() / 2 / s);
  const double bottom = std::min(1.0, center_.y() + height() / 2 / s);
  return {geo::unproject(center_), geo::unproject({0, top}).latitude - geo::unproject({0, bottom}).latitude,
          width() / s * 360.0};
}

QVariantMap MapView::visibleRegion() const {
  const geo::Region r = region();
  return {{QStringLiteral("latitude"), r.center.latitude},
          {QStringLiteral("longitude"), r.center.longitude},
          {QStringLiteral("latitudeSpan"), r.latitudeSpan},
          {QStringLiteral("longitudeSpan"), r.longitudeSpan}};
}

void MapView::showRegion(double latitude, double longitude, double latitudeSpan, double longitudeSpan) {
  unframe();
  fit({{latitude, longitude}, latitudeSpan, longitudeSpan}, geo::kMaxZoom);
}

void MapView::frameRegion(double latitude, double longitude, double latitudeSpan, double longitudeSpan) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return;
  // Kept so that prepareTiles can fit the same region again when the map goes offline or comes
  // back.
  framed_ = geo::Region{{latitude, longitude}, latitudeSpan, longitudeSpan};
  fit(*framed_, offline_ ? kOfflineFramingZoom : double(geo::kMaxZoom));
}

QString MapView::offlineText() const {
  return offline_ ? tr("Offline: the map shows coasts and borders only") : QString();
}

void MapView::fit(const geo::Region& region, double maxZoom) {
  const double latitude = region.center.latitude, longitude = region.center.longitude;
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return;
  const double north = geo::project({std::min(latitude + region.latitudeSpan / 2, 90.0), 0}).y();
  const double south = geo::project({std::max(latitude - region.latitudeSpan / 2, -90.0), 0}).y();
  // World y grows southwards, so south is the larger. The tiny minimum lets a region without
  // extent divide to a huge but finite zoom, which maxZoom then limits.
  const double dy = std::max(south - north, 1e-12);
  const double dx = std::max(region.longitudeSpan / 360.0, 1e-12);
  // The tighter direction decides. A span of 45° is dx = 0.125, so a width of 1024 gives log2(1024
  // / 0.125 / 256) = 5.
  const double fit = std::min(std::log2(std::max(1.0, width()) / dx / geo::kTileSize),
                              std::log2(std::max(1.0, height()) / dy / geo::kTileSize));
  // The minimum is applied last and wins over maxZoom on a tall item.
  zoom_ = std::clamp(std::min(fit, maxZoom), minimumZoom(), double(geo::kMaxZoom));
  center_ = {-1, -1};  // so that setCenterWorld always announces the move
  // Midway between the projected edges rather than at the region's own latitude, because Mercator
  // stretches the half nearer the pole more.
  setCenterWorld({geo::project({0, geo::wrapLongitude(longitude)}).x(), (north + south) / 2});
  endMove();
}

void MapView::showMetres(double latitude, double longitude, double metres) {
  const double latSpan = metres / kMetresPerDegree;
  // A degree of longitude shrinks with the cosine of the latitude: at 60°, 1113.2 metres are 0.01°
  // of latitude but 0.02° of longitude. The floor of 0.01 keeps the span finite at the poles.
  const double lonSpan = latSpan / std::max(0.01, std::cos(qDegreesToRadians(latitude)));
  showRegion(latitude, longitude, latSpan, lonSpan);
}

QPointF MapView::coordinateToPoint(double latitude, double longitude) const {
  const QPointF w = geo::project({latitude, geo::wrapLongitude(longitude)});
  double dx = w.x() - center_.x();
  // With the centre at 0.95 and the place at 0.05, dx is -0.9, rounds to -1 and becomes 0.1: just
  // right of the centre, across the meridian.
  dx -= std::round(dx);  // the copy of the world nearest the centre
  const double s = worldSize();
  return {width() / 2 + dx * s, height() / 2 + (w.y() - center_.y()) * s};
}

QVariantMap MapView::pointToCoordinate(double x, double y) const {
  const QPointF w = toWorld({x, y});
  // Above or below the world there is no coordinate. The empty map tells mouseReleaseEvent not to
  // report a click.
  if (!std::isfinite(w.y()) || w.y() < 0 || w.y() > 1) return {};
  const geo::Coordinate c = geo::unproject(w);
  return {{QStringLiteral("latitude"), c.latitude}, {QStringLiteral("longitude"), c.longitude}};
}

void MapView::panBy(double dx, double dy) {
  unframe();
  // Turns off smooth scaling until endMove, so each run of pans has to end with that call.
  moving_ = true;
  const double s = worldSize();
  // The map follows the pointer: dragging right (dx > 0) moves the centre west.
  setCenterWorld({center_.x() - dx / s, center_.y() - dy / s});
}

void MapView::endMove() {
  settle_.stop();
  if (moving_) {
    moving_ = false;
    // Paints once more, now with smooth scaling. Zooming does not set moving_ and needs no such
    // repaint.
    update();
  }
  emit regionChanged();
}

void MapView::zoomAround(double zoom, QPointF point) {
  // Has to be read before zoom_ changes, since toWorld uses the current zoom.
  const QPointF before = toWorld(point);
  const double z = std::clamp(zoom, minimumZoom(), double(geo::kMaxZoom));
  if (z == zoom_) return;
  unframe();
  zoom_ = z;
  // Keep the world point under the pointer where it was.
  const double s = worldSize();
  center_ = {-1, -1};
  // One level in moves the centre halfway to the pointer: 200 points off centre are 200/1024 of
  // the world at zoom 2 and 200/2048 at zoom 3. Near the poles the clamp can still shift the
  // point.
  setCenterWorld({before.x() - (point.x() - width() / 2) / s, before.y() - (point.y() - height() / 2) / s});
}

void MapView::settleSoon() { settle_.start(); }

void MapView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  polish();
  // A taller item may need a higher zoom to stay filled.
  if (zoom_ < minimumZoom()) zoom_ = minimumZoom();
  const QPointF c = center_;
  // Puts the same centre through the clamp for the new height, and announces it even if it stays,
  // because the visible region has changed with the size.
  center_ = {-1, -1};
  setCenterWorld(c);
}

void MapView::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickPaintedItem::itemChange(change, value);
  // A new marker has no position on the map until the next polish.
  if (change == ItemChildAddedChange) polish();
}

void MapView::updatePolish() {
  prepareTiles();
  for (QQuickItem* child : childItems()) {
    auto* marker = qobject_cast<MapMarker*>(child);
    if (!marker) continue;
    const QPointF p = coordinateToPoint(marker->latitude(), marker->longitude());
    // The anchor is a fraction of the marker's size: (0.5, 1) on a marker of 24 x 32 puts the
    // middle of its bottom edge on the coordinate.
    marker->setPosition(p - QPointF(marker->anchor().x() * marker->width(), marker->anchor().y() * marker->height()));
  }
}

void MapView::paint(QPainter* painter) {
  paintTiles(painter);
  paintMarkers(painter);
  // Without a tile server only the offline layer's sources are drawn.
  const QString attribution = urlTemplate_.isEmpty() ? QStringLiteral("GeoNames · Natural Earth") : attribution_;
  if (!attribution.isEmpty()) {
    QFont font = painter->font();
    font.setPixelSize(10);
    painter->setFont(font);
    const QFontMetricsF fm(font);
    const QRectF text(width() - fm.horizontalAdvance(attribution) - 8, height() - fm.height() - 2,
                      fm.horizontalAdvance(attribution) + 8, fm.height() + 2);
    painter->fillRect(text, QColor(255, 255, 255, 190));
    painter->setPen(QColor(0x33, 0x33, 0x33));
    painter->drawText(text, Qt::AlignCenter, attribution);
  }
  // Comes last, so that tiles, markers and attribution are all cut at the corners.
  if (radius_ > 0) {
    // Cleared outside the rounded rectangle, its edge smoothed (a clip
    // path would leave it jagged).
    QPainterPath outside;
    outside.addRect(boundingRect());
    QPainterPath inside;
    inside.addRoundedRect(boundingRect(), radius_, radius_);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setCompositionMode(QPainter::CompositionMode_Clear);
    painter->fillPath(outside.subtracted(inside), Qt::transparent);
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  // paint may run on the scene graph's render thread; the queued call comes back on the item's own
  // thread.
  QMetaObject::invokeMethod(this, &MapView::painted, Qt::QueuedConnection);
}

// Back to front, for painting. Markers without a picture are left out, so markerAt does not find
// them either.
QList<MapMarker*> MapView::drawnMarkers() const {
  QList<MapMarker*> markers;
  for (QQuickItem* child : childItems()) {
    auto* marker = qobject_cast<MapMarker*>(child);
    if (marker && marker->isVisible() && !marker->picture().isNull()) markers.append(marker);
  }
  // As items stack: by z, then in order.
  std::stable_sort(markers.begin(), markers.end(), [](const MapMarker* a, const MapMarker* b) { return a->z() < b->z(); });
  return markers;
}

MapMarker* MapView::markerAt(QPointF point) const {
  const QList<MapMarker*> markers = drawnMarkers();
  // Walks from the front, so where markers overlap the one painted on top is hit. The marker's own
  // rectangle counts, not the extent of its picture.
  for (auto it = markers.rbegin(); it != markers.rend(); ++it) {
    if (QRectF((*it)->position(), (*it)->size()).contains(point)) return *it;
  }
  return nullptr;
}

void MapView::paintMarkers(QPainter* painter) {
  const QRectF view = boundingRect();
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
  for (const MapMarker* m : drawnMarkers()) {
    const QImage& picture = m->picture();
    const QSizeF size = picture.deviceIndependentSize();
    const QPointF centre = m->position() + QPointF(m->width() / 2, m->height() / 2);
    // On whole device pixels, so the picture is copied rather than resampled.
    const QPointF at(std::round((centre.x() - size.width() / 2) * dpr) / dpr,
                     std::round((centre.y() - size.height() / 2) * dpr) / dpr);
    if (QRectF(at, size).intersects(view)) painter->drawImage(at, picture);
  }
}

void MapView::prepareTiles() {
  QList<TileDraw> frame;
  const double s = worldSize();
  // The nearest whole zoom supplies the tiles, which are then scaled: zoom 3.4 takes level 3 (n =
  // 8) and draws each 256-point tile about 338 points wide.
  const int z = std::clamp(static_cast<int>(std::lround(zoom_)), 0, geo::kMaxZoom);
  const int n = 1 << z;
  const double tile = s / n;
  const QPointF topLeft = toWorld({0, 0});
  const QPointF bottomRight = toWorld({width(), height()});
  const int tx0 = static_cast<int>(std::floor(topLeft.x() * n));
  const int tx1 = static_cast<int>(std::floor(bottomRight.x() * n));
  // Rows stop at the poles, while columns run on past the world's edge and are wrapped below.
  const int ty0 = std::max(0, static_cast<int>(std::floor(topLeft.y() * n)));
  const int ty1 = std::min(n - 1, static_cast<int>(std::floor(bottomRight.y() * n)));
  bool complete = true;
  int shown = 0;
  for (int ty = ty0; ty <= ty1 && width() > 0; ++ty) {
    for (int tx = tx0; tx <= tx1; ++tx) {
      // C++ keeps the sign of a remainder, so n is added first: with n = 8, column -1 becomes 7
      // and column 8 becomes 0.
      const geo::TileId id{z, ((tx % n) + n) % n, ty};
      // Whole pixels, so that neighbouring tiles leave no seams.
      const QPointF origin((double(tx) / n - topLeft.x()) * s, (double(ty) / n - topLeft.y()) * s);
      // The extra pixel overlaps the next tile: from 10.6 with a size of 337.8, this one is 339
      // wide from 10, and its neighbour starts at 348.
      const QRectF dest(std::floor(origin.x()), std::floor(origin.y()),
                        std::floor(origin.x() + tile) - std::floor(origin.x()) + 1,
                        std::floor(origin.y() + tile) - std::floor(origin.y()) + 1);
      QImage base = tiles_ ? tiles_->base(id) : QImage();
      if (base.isNull()) {
        complete = false;
        // Meanwhile a part of a coarser tile that is there.
        for (int k = 1; k <= z && base.isNull(); ++k) {
          // cachedBase starts no drawing, so the search up the levels adds no work for tiles that
          // merely stand in.
          const QImage parent = tiles_ ? tiles_->cachedBase({z - k, id.x >> k, id.y >> k}) : QImage();
          if (parent.isNull()) continue;
          const double part = double(geo::kTileSize) / (1 << k);
          frame.append({dest, parent,
                        QRectF((id.x & ((1 << k) - 1)) * part, (id.y & ((1 << k) - 1)) * part, part, part)});
          break;
        }
      } else {
        frame.append({dest, base, {}});
      }
      if (!urlTemplate_.isEmpty() && tiles_) {
        const QImage server = tiles_->server(urlTemplate_, id);
        if (!server.isNull()) {
          // Appended after the base tile and painted in that order, so it covers the base.
          frame.append({dest, server, {}});
          ++shown;
        } else if (!tiles_->failed(urlTemplate_, id)) {
          complete = false;
        }
      }
    }
  }
  frame_ = std::move(frame);
  tilesComplete_ = complete;
  serverTilesShown_ = shown;
  const bool offline = urlTemplate_.isEmpty() || !tiles_ || tiles_->failing(urlTemplate_);
  if (offline != offline_) {
    offline_ = offline;
    emit offlineChanged();
    // A framing not yet moved away from fits the map as it now is.
    if (framed_) QMetaObject::invokeMethod(this, [this] {
      if (framed_) fit(*framed_, offline_ ? kOfflineFramingZoom : double(geo::kMaxZoom));
    }, Qt::QueuedConnection);
  }
}

void MapView::paintTiles(QPainter* painter) {
  // Tiles between two zooms are scaled smoothly at rest; while the camera
  // moves every frame counts more than the last bit of sharpness.
  const double tile = worldSize() / (1 << std::clamp(static_cast<int>(std::lround(zoom_)), 0, geo::kMaxZoom));
  // At a whole zoom tiles are drawn at their own size, and smoothing would cost time for no gain.
  painter->setRenderHint(QPainter::SmoothPixmapTransform, !moving_ && std::abs(tile - geo::kTileSize) > 0.5);
  for (const TileDraw& d : std::as_const(frame_)) {
    // A null source stands for the whole image; otherwise it is the part of a coarser tile chosen
    // by prepareTiles.
    if (d.source.isNull()) {
      painter->drawImage(d.dest, d.image);
    } else {
      painter->drawImage(d.dest, d.image, d.source);
    }
  }
}

// ---- interaction -------------------------------------------------------------

void MapView::mousePressEvent(QMouseEvent* e) {
  if (!interactive_) return e->ignore();
  forceActiveFocus(Qt::MouseFocusReason);
  pressed_ = true;
  dragged_ = false;
  pressPoint_ = lastPoint_ = e->position();
  settle_.stop();
  e->accept();
}

void MapView::mouseMoveEvent(QMouseEvent* e) {
  if (!pressed_) return e->ignore();
  if (!dragged_ && QLineF(pressPoint_, e->position()).length() < kDragThreshold) return;
  if (!dragged_) emit interacted();
  dragged_ = true;
  // Until the threshold is passed lastPoint_ stays at the press, so the first pan makes up the
  // whole distance and the map does not lag behind the pointer.
  const QPointF d = e->position() - lastPoint_;
  lastPoint_ = e->position();
  panBy(d.x(), d.y());
}

void MapView::mouseReleaseEvent(QMouseEvent* e) {
  if (!pressed_) return e->ignore();
  pressed_ = false;
  // A drag ends without a click. Otherwise a marker under the pointer takes the click before the
  // map does.
  if (dragged_) {
    endMove();
    return;
  }
  if (MapMarker* marker = markerAt(e->position())) {
    emit marker->activated();
    return;
  }
  const QVariantMap c = pointToCoordinate(e->position().x(), e->position().y());
  if (!c.isEmpty()) emit clicked(c.value(QStringLiteral("latitude")).toDouble(), c.value(QStringLiteral("longitude")).toDouble());
}

void MapView::wheelEvent(QWheelEvent* e) {
  if (!interactive_) return e->ignore();
  const double steps = e->angleDelta().y() / 120.0;
  // Purely sideways scrolling is left to the items around the map.
  if (steps == 0) return e->ignore();
  emit interacted();
  // A wheel notch is 120 units and zooms half a level; a touchpad step of 30 zooms an eighth.
  zoomAround(zoom_ + steps * 0.5, e->position());
  settleSoon();
  e->accept();
}

void MapView::touchEvent(QTouchEvent* e) {
  if (!interactive_ || e->points().size() < 2) return e->ignore();
  const QPointF a = e->points().at(0).position(), b = e->points().at(1).position();
  // At least one point, so that fingers that meet do not send the logarithm to minus infinity.
  const double distance = std::max(1.0, QLineF(a, b).length());
  // A start distance of 0 means that no pinch is under way.
  if (pinchStart_ == 0 || e->isBeginEvent()) {
    emit interacted();
    pinchStart_ = distance;
    pinchZoom_ = zoom_;
  }
  // Measured from the start of the pinch, so small errors do not add up over its events: fingers
  // going from 100 to 200 points apart zoom one level in.
  zoomAround(pinchZoom_ + std::log2(distance / pinchStart_), (a + b) / 2);
  if (e->isEndEvent() || e->type() == QEvent::TouchCancel) {
    pinchStart_ = 0;
    endMove();
  }
  e->accept();
}

bool MapView::event(QEvent* e) {
  if (e->type() == QEvent::NativeGesture && interactive_) {
    auto* g = static_cast<QNativeGestureEvent*>(e);
    if (g->gestureType() == Qt::ZoomNativeGesture) {
      emit interacted();
      // The value is the relative change since the last event: 0.1 enlarges by 1.1, about 0.14 of
      // a level.
      zoomAround(zoom_ + std::log2(1 + g->value()), g->position());
      // Settles the map even if no end event follows; one that does stops the timer through
      // endMove.
      settleSoon();
      return true;
    }
    if (g->gestureType() == Qt::EndNativeGesture) {
      endMove();
      return true;
    }
  }
  return QQuickPaintedItem::event(e);
}

void MapView::setHovered(MapMarker* marker) {
  if (hovered_ == marker) return;
  // Otherwise the later deletion of a marker no longer hovered would announce a change.
  if (hovered_) disconnect(hovered_, &QObject::destroyed, this, nullptr);
  hovered_ = marker;
  // A marker that goes (its pin left the map) is no longer hovered.
  if (marker) connect(marker, &QObject::destroyed, this, [this] { emit hoveredMarkerChanged(); });
  emit hoveredMarkerChanged();
}

void MapView::hoverMoveEvent(QHoverEvent* e) {
  // Nothing is named while a drag moves the map under the pointer.
  setHovered(pressed_ ? nullptr : markerAt(e->position()));
  // Ignored so that the hover also reaches other items.
  e->ignore();
}

void MapView::hoverLeaveEvent(QHoverEvent* e) {
  setHovered(nullptr);
  e->ignore();
}

void MapView::keyPressEvent(QKeyEvent* e) {
  if (!interactive_) return e->ignore();
  const double step = std::min(width(), height()) / 4;
  switch (e->key()) {
    // panBy moves the map, not the view: pushing it right shows what lies to the west.
    case Qt::Key_Left: panBy(step, 0); break;
    case Qt::Key_Right: panBy(-step, 0); break;
    case Qt::Key_Up: panBy(0, step); break;
    case Qt::Key_Down: panBy(0, -step); break;
    case Qt::Key_Plus:
    // On many keyboards plus is the shifted equals key, so it works without Shift as well.
    case Qt::Key_Equal: zoomAround(zoom_ + 1, {width() / 2, height() / 2}); break;
    case Qt::Key_Minus: zoomAround(zoom_ - 1, {width() / 2, height() / 2}); break;
    default: return e->ignore();
  }
  emit interacted();
  // Each key press is a whole move, so the region is announced at once without the settle timer.
  endMove();
  e->accept();
}

}  // namespace nimbrel::ui
