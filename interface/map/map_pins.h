// The pins of the map screen, built from the replies of "map.tasks" and
// "map.files": a pin per task, then a pin per file whose metadata holds a
// position (not both 0), and the loading of those replies for a set of boxes
// (a visible region across the antimeridian is two boxes, whose replies are
// joined). Plain logic; main thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "geo.h"
#include "records/file_item.h"
#include "records/task_item.h"

namespace nimbrel::ui {

class Core;

struct MapPin {
  QString id;      // "t-" + task id, or "f-" + file id
  QString taskID;  // the task a click selects
  QString title;   // the task's or file's name, as far as shown (records/shown_text.h)
  geo::Coordinate coordinate;
  std::optional<FileItem> file;  // set for photo pins only
};

// The position a file's metadata gives it on the map; none for no metadata,
// metadata that is not JSON, or a position of exactly (0, 0).
std::optional<geo::Coordinate> filePosition(const FileItem& file);

QList<MapPin> makePins(const QList<TaskItem>& tasks, const QList<FileItem>& files);

// Asks the core for the tasks (files) with a location in each box (one
// request with no box when boxes is empty) and hands the joined reply, at
// most limit long, to done; a failed request counts as an empty reply.
void fetchMapTasks(Core* core, const QString& context, const QString& search, const QList<GeoBox>& boxes,
                   qint64 limit, QObject* ctx, std::function<void(QList<TaskItem>)> done);
void fetchMapFiles(Core* core, const QString& context, const QString& search, const QList<GeoBox>& boxes,
                   qint64 limit, QObject* ctx, std::function<void(QList<FileItem>)> done);

}  // namespace nimbrel::ui
