/*
 * Turns task and file records into map pins and gathers those records from the core. Both fetch
 * functions hand fetchJoined a sender for their record type; it counts the replies down in a
 * shared Join and calls done once, after the last one. makePins is separate and works on lists
 * already loaded.
 */
#include "map_pins.h"

#include <QSet>

#include <memory>

#include "client/core.h"
#include "records/shown_text.h"

namespace nimbrel::ui {

std::optional<geo::Coordinate> filePosition(const FileItem& file) {
  if (file.metadata.isEmpty()) return std::nullopt;
  const std::optional<FileMetadata> m = file.parsedMetadata();
  // One zero is still a position: (0, 13.4) gets a pin, (0, 0) does not.
  if (!m || (m->latitude == 0 && m->longitude == 0)) return std::nullopt;
  return geo::Coordinate{m->latitude, m->longitude};
}

QList<MapPin> makePins(const QList<TaskItem>& tasks, const QList<FileItem>& files) {
  QList<MapPin> pins;
  pins.reserve(tasks.size() + files.size());
  for (const TaskItem& t : tasks) {
    // The prefixes keep a task and a file with the same id from sharing a pin id.
    pins.append({QStringLiteral("t-") + t.id, t.id, shownText(t.name), {t.latitude, t.longitude}, std::nullopt});
  }
  for (const FileItem& f : files) {
    if (const std::optional<geo::Coordinate> c = filePosition(f)) {
      pins.append({QStringLiteral("f-") + f.id, f.taskID, shownText(f.name), *c, f});
    }
  }
  return pins;
}

namespace {

// Sends one request per box (or one without a box) and joins the replies in
// box order, each record once, at most limit of them.
template <typename Item, typename Send>
void fetchJoined(const QList<GeoBox>& boxes, qint64 limit, Send send, std::function<void(QList<Item>)> done) {
  QList<std::optional<GeoBox>> asks;
  for (const GeoBox& b : boxes) asks.append(b);
  if (asks.isEmpty()) asks.append(std::nullopt);
  struct Join {
    QList<QList<Item>> parts;
    int left = 0;
  };
  auto join = std::make_shared<Join>();
  join->parts.resize(asks.size());
  // Set to the full count before the first send, so that a reply arriving during the loop cannot
  // finish the join early.
  join->left = static_cast<int>(asks.size());
  for (qsizetype i = 0; i < asks.size(); ++i) {
    send(asks[i], [join, i, limit, done](QList<Item> items) {
      // Stored by box index, so the order in which replies arrive does not change the result.
      join->parts[i] = std::move(items);
      if (--join->left > 0) return;
      QList<Item> out;
      QSet<QString> seen;
      for (const QList<Item>& part : join->parts) {
        for (const Item& item : part) {
          // Leaves only the inner loop; later parts stop here too, as out stays full. With limit
          // 3, replies [a, b] and [b, c, d] give a, b, c.
          if (out.size() >= limit) break;
          if (seen.contains(item.id)) continue;
          seen.insert(item.id);
          out.append(item);
        }
      }
      done(std::move(out));
    });
  }
}

}  // namespace

void fetchMapTasks(Core* core, const QString& context, const QString& search, const QList<GeoBox>& boxes,
                   qint64 limit, QObject* ctx, std::function<void(QList<TaskItem>)> done) {
  fetchJoined<TaskItem>(
      boxes, limit,
      [=](const std::optional<GeoBox>& box, std::function<void(QList<TaskItem>)> then) {
        core->fetchMapTasks(context, search, box, limit, ctx, [then](Expected<std::optional<QList<TaskItem>>> r) {
          // An error or an absent list must still call then, or the countdown would never reach 0
          // and done would not run.
          then(r && *r ? **r : QList<TaskItem>());
        });
      },
      std::move(done));
}

void fetchMapFiles(Core* core, const QString& context, const QString& search, const QList<GeoBox>& boxes,
                   qint64 limit, QObject* ctx, std::function<void(QList<FileItem>)> done) {
  fetchJoined<FileItem>(
      boxes, limit,
      [=](const std::optional<GeoBox>& box, std::function<void(QList<FileItem>)> then) {
        core->fetchMapFiles(context, search, box, limit, ctx, [then](Expected<std::optional<QList<FileItem>>> r) {
          then(r && *r ? **r : QList<FileItem>());
        });
      },
      std::move(done));
}

}  // namespace nimbrel::ui
