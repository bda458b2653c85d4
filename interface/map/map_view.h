// MapView: the map item of the interface, on Qt Quick. A Web Mercator camera
// (centre, zoom; spans derived from the item's size) over the tiles of
// MapTiles: the offline base layer, with the tile server's tiles on top as
// they arrive, and the attribution line of both in the bottom corner.
//
// Dragging pans, the wheel and a pinch zoom around the pointer, and the
// keyboard pans (arrows) and zooms (+ and -); longitudes wrap across the
// antimeridian, so the world pans round without end. regionChanged comes at
// the end of each move: a released drag, a wheel or pinch once it has
// stopped for a moment, each key, each camera set from code. A click that
// does not drag is clicked(latitude, longitude).
//
// Children of type MapMarker are placed by their coordinate, each on the
// copy of the world nearest the centre.
//
// Threads: paint() runs on the scene graph's render thread under the
// threaded render loop (with the main thread blocked meanwhile), so it only
// draws what updatePolish() prepared on the main thread: the tiles in view
// are asked of MapTiles there, and never from paint(), since asking may
// start a network request, whose objects belong to the main thread.
// Everything else is main thread only.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QTimer>
#include <QVariantMap>

#include <optional>
#include <QtQml/qqmlregistration.h>

#include "geo.h"

namespace nimbrel::ui {

class MapTiles;

// An item placed on a MapView by coordinate: its point (anchorX, anchorY,
// fractions of its size; the centre by default) stands on the coordinate.
// A marker with a picture is drawn by the map itself, in the same pass as
// the tiles, the picture centred on the marker's box (it may be larger, for
// a shadow); many markers stay cheap to move and to make that way. The map
// also handles the pointer for them: a click on one is its activated(),
// and while the pointer rests on one the map names it as hoveredMarker
// (whose label a tool tip shows). A marker without a picture shows its own
// children and handles its own input.
class MapMarker : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double latitude READ latitude WRITE setLatitude NOTIFY coordinateChanged)
  Q_PROPERTY(double longitude READ longitude WRITE setLongitude NOTIFY coordinateChanged)
  Q_PROPERTY(double anchorX MEMBER anchorX_ NOTIFY coordinateChanged)
  Q_PROPERTY(double anchorY MEMBER anchorY_ NOTIFY coordinateChanged)
  Q_PROPERTY(QImage picture READ picture WRITE setPicture NOTIFY pictureChanged)
  Q_PROPERTY(QString label MEMBER label_ NOTIFY labelChanged)

 public:
  explicit MapMarker(QQuickItem* parent = nullptr);
  double latitude() const { return coordinate_.latitude; }
  double longitude() const { return coordinate_.longitude; }
  void setLatitude(double v);
  void setLongitude(double v);
  geo::Coordinate coordinate() const { return coordinate_; }
  QPointF anchor() const { return {anchorX_, anchorY_}; }
  QImage picture() const { return picture_; }
  void setPicture(const QImage& picture);
  QString label() const { return label_; }

 signals:
  void coordinateChanged();
  void pictureChanged();
  void labelChanged();
  // Clicked on the map (markers with a picture).
  void activated();

 private:
  geo::Coordinate coordinate_;
  QImage picture_;
  QString label_;
  double anchorX_ = 0.5;
  double anchorY_ = 0.5;
};

class MapView : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double centerLatitude READ centerLatitude WRITE setCenterLatitude NOTIFY cameraChanged)
  Q_PROPERTY(double centerLongitude READ centerLongitude WRITE setCenterLongitude NOTIFY cameraChanged)
  Q_PROPERTY(double zoom READ zoom WRITE setZoom NOTIFY cameraChanged)
  Q_PROPERTY(double minimumZoom READ minimumZoom NOTIFY cameraChanged)
  // Whether the user can move the camera (false: a fixed picture).
  Q_PROPERTY(bool interactive READ isInteractive WRITE setInteractive NOTIFY interactiveChanged)
  // The tile server's address template; empty: the base layer alone.
  Q_PROPERTY(QString tileUrlTemplate READ tileUrlTemplate WRITE setTileUrlTemplate NOTIFY tileUrlTemplateChanged)
  Q_PROPERTY(QString attribution READ attribution WRITE setAttribution NOTIFY attributionChanged)
  // The scale bar: the longest round distance that fits 100 points, in the
  // locale's units, and its length.
  Q_PROPERTY(double scaleWidth READ scaleWidth NOTIFY cameraChanged)
  Q_PROPERTY(QString scaleText READ scaleText NOTIFY cameraChanged)
  // Corners rounded to this radius (points); 0: square.
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)
  // Every tile in view is drawn (the base layer, and the server's unless
  // it failed); for tests and benchmarks.
  Q_PROPERTY(bool tilesComplete READ tilesComplete NOTIFY painted)
  Q_PROPERTY(int serverTilesShown READ serverTilesShown NOTIFY painted)
  // No tile server's tiles can show (none is set, or its tiles fail): the
  // map shows the offline layer alone, and says so with offlineText.
  Q_PROPERTY(bool offline READ isOffline NOTIFY offlineChanged)
  Q_PROPERTY(QString offlineText READ offlineText NOTIFY offlineChanged)
  // The drawn marker under the pointer, if any.
  Q_PROPERTY(nimbrel::ui::MapMarker* hoveredMarker READ hoveredMarker NOTIFY hoveredMarkerChanged)

 public:
  explicit MapView(QQuickItem* parent = nullptr);

  double centerLatitude() const;
  double centerLongitude() const;
  double zoom() const { return zoom_; }
  double minimumZoom() const;
  void setCenterLatitude(double v);
  void setCenterLongitude(double v);
  void setZoom(double z);
  bool isInteractive() const { return interactive_; }
  void setInteractive(bool on);
  QString tileUrlTemplate() const { return urlTemplate_; }
  void setTileUrlTemplate(const QString& t);
  QString attribution() const { return attribution_; }
  void setAttribution(const QString& a);
  double scaleWidth() const;
  QString scaleText() const;
  double radius() const { return radius_; }
  void setRadius(double r);
  bool tilesComplete() const { return tilesComplete_; }
  int serverTilesShown() const { return serverTilesShown_; }
  MapMarker* hoveredMarker() const { return hovered_; }
  bool isOffline() const { return offline_; }
  QString offlineText() const;
  // The closest zoom a framing goes to while the map is offline: the
  // offline layer still shows land, coast and borders there (closer in, a
  // view of one place would be one blank field).
  static constexpr double kOfflineFramingZoom = 6;
  // The topmost marker with a picture whose box holds point (the map's).
  MapMarker* markerAt(QPointF point) const;
  // Which tiles to draw from (tests: their own; default: MapTiles::shared()).
  void setTiles(MapTiles* tiles);

  // The camera's region: centre and spans of what the item shows.
  geo::Region region() const;
  // Sets the camera so that the region fits; regionChanged follows.
  Q_INVOKABLE void showRegion(double latitude, double longitude, double latitudeSpan, double longitudeSpan);
  // Frames a region as showRegion does, but while the map is offline no
  // closer than kOfflineFramingZoom; until the camera moves otherwise, the
  // framing is made again when the map goes offline or comes back.
  Q_INVOKABLE void frameRegion(double latitude, double longitude, double latitudeSpan, double longitudeSpan);
  // Centres on a coordinate, fitting a square of the given metres.
  Q_INVOKABLE void showMetres(double latitude, double longitude, double metres);
  // The item's point of a coordinate (the copy nearest the centre).
  Q_INVOKABLE QPointF coordinateToPoint(double latitude, double longitude) const;
  // {latitude, longitude} of an item point; empty outside the world.
  Q_INVOKABLE QVariantMap pointToCoordinate(double x, double y) const;
  // {latitude, longitude, latitudeSpan, longitudeSpan} of region().
  Q_INVOKABLE QVariantMap visibleRegion() const;
  // Moves the camera by pixels, as a drag does (tests, benchmarks).
  Q_INVOKABLE void panBy(double dx, double dy);
  // Ends a move started from code: regionChanged.
  Q_INVOKABLE void endMove();

  void paint(QPainter* painter) override;

 signals:
  void cameraChanged();
  void interactiveChanged();
  void tileUrlTemplateChanged();
  void attributionChanged();
  void radiusChanged();
  // The camera came to rest.
  void regionChanged();
  // The user took the camera: a drag, the wheel, a pinch or a key.
  void interacted();
  void clicked(double latitude, double longitude);
  void painted();
  void hoveredMarkerChanged();
  void offlineChanged();

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void updatePolish() override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void touchEvent(QTouchEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void hoverMoveEvent(QHoverEvent* e) override;
  void hoverLeaveEvent(QHoverEvent* e) override;
  bool event(QEvent* e) override;

 private:
  double worldSize() const;
  QPointF toWorld(QPointF point) const;
  void setCenterWorld(QPointF world);
  void zoomAround(double zoom, QPointF point);
  void cameraMoved();
  void settleSoon();
  // Main thread: the tiles in view, asked of MapTiles, into frame_.
  void prepareTiles();
  void paintTiles(QPainter* painter);
  void fit(const geo::Region& region, double maxZoom);
  // The camera moved other than by a framing.
  void unframe() { framed_.reset(); }
  void paintMarkers(QPainter* painter);
  // The markers with a picture, in the order they stack (bottom first).
  QList<MapMarker*> drawnMarkers() const;
  void setHovered(MapMarker* marker);

  // One image to draw: the part source of image (all of it when source is
  // null) into dest.
  struct TileDraw {
    QRectF dest;
    QImage image;
    QRectF source;
  };

  QPointer<MapTiles> tiles_;
  // What paint() draws, made by prepareTiles() on the main thread.
  QList<TileDraw> frame_;
  bool offline_ = false;
  std::optional<geo::Region> framed_;
  QPointer<MapMarker> hovered_;
  QPointF center_{0.5, 0.5};  // world coordinates; x may leave [0, 1) and wraps
  double zoom_ = 2;
  bool interactive_ = true;
  QString urlTemplate_;
  QString attribution_;
  double radius_ = 0;
  bool tilesComplete_ = false;
  int serverTilesShown_ = 0;
  // A drag or a pinch under way.
  bool pressed_ = false;
  bool moving_ = false;  // a move that has not come to rest
  bool dragged_ = false;
  QPointF pressPoint_;
  QPointF lastPoint_;
  double pinchStart_ = 0;
  double pinchZoom_ = 0;
  QTimer settle_;
};

}  // namespace nimbrel::ui
