// PinPictures: the finished pictures of the map screen's pins, which the
// map draws itself in one pass (hundreds of pins as items of their own cost
// the renderer more per frame than the whole map).
//
// A task pin is a round marker with the checklist symbol, in the accent
// colour or orange while its task is selected; the two are drawn once. A
// photo pin is the file's 60-point thumbnail cropped into a rounded frame,
// stroked in white, with a soft shadow round it; until the thumbnail is
// there (or when there is none) the frame shows the photo symbol. Pictures
// are made for the screens' pixel density and carry it, so the map draws
// them pixel for pixel.
//
// Photo pictures are kept per file and size bucket of the thumbnail loader
// (a changed file gets a new one); keep() forgets those of files no longer
// shown. Main thread only.
#pragma once

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include "environment/app_environment.h"
#include "records/file_item.h"

namespace nimbrel::ui {

class PinPictures : public QObject {
  Q_OBJECT

 public:
  static constexpr qreal kTaskPin = 30;
  static constexpr qreal kPhoto = 60;
  static constexpr qreal kPhotoRadius = 8;
  static constexpr qreal kPhotoStroke = 3;
  static constexpr qreal kShadowRadius = 3;
  // Room round a photo's frame for its shadow.
  static constexpr qreal kShadowMargin = 6;

  explicit PinPictures(QObject* parent = nullptr);

  // Where thumbnails come from (none: every photo shows its placeholder).
  void setEnvironment(AppEnvironment* env) { env_ = env; }

  // The pixel density pictures are made for: the highest of the screens.
  static qreal density();
  static QImage taskPin(bool selected);
  // A photo pin's picture with this thumbnail (null: the placeholder).
  static QImage photoPin(const QImage& thumbnail);

  // The picture of file's pin: its thumbnail's once loaded, else the
  // placeholder, asking for the thumbnail the first time.
  QImage photo(const FileItem& file);
  // Forgets the pictures of files whose ids are not in ids.
  void keep(const QSet<QString>& ids);

 signals:
  // The thumbnail of that file arrived: its picture changed.
  void photoReady(const QString& fileID);

 private:
  struct Entry {
    QString key;  // the thumbnail loader's key of the file at its size
    QImage picture;
    bool asked = false;
  };
  QPointer<AppEnvironment> env_;
  QHash<QString, Entry> photos_;  // by file id
};

}  // namespace nimbrel::ui
