#include "records/file_item.h"

#include <QFileInfo>
#include <QMimeDatabase>
#include <QMimeType>

#include "hashing.h"
#include "records/task_item.h"

namespace nimbrel::ui {

namespace {
using namespace json;
}

std::optional<FileMetadata> FileItem::parsedMetadata() const {
  if (metadata.isEmpty()) return std::nullopt;
  return decodeJson<FileMetadata>(metadata.toUtf8(), nullptr);
}

bool operator==(const FileItem& a, const FileItem& b) {
  return textEquals(a.id, b.id) && textEquals(a.taskID, b.taskID) && textEquals(a.hash, b.hash) &&
         textEquals(a.name, b.name) && a.size == b.size && a.metadataVersion == b.metadataVersion &&
         textEquals(a.metadata, b.metadata) && a.deleted == b.deleted && a.modTime == b.modTime &&
         a.changeTime == b.changeTime && a.createdAt == b.createdAt && a.updatedAt == b.updatedAt &&
         a.localUpdatedAt == b.localUpdatedAt && a.pendingUploadPath.has_value() == b.pendingUploadPath.has_value() &&
         (!a.pendingUploadPath || textEquals(*a.pendingUploadPath, *b.pendingUploadPath));
}

size_t qHash(const FileItem& f, size_t seed) {
  for (const QString* s : {&f.id, &f.taskID, &f.hash, &f.name}) {
    seed = ::qHash(s->normalized(QString::NormalizationForm_C), seed);
  }
  seed = ::qHash(f.size, seed);
  seed = ::qHash(f.metadataVersion, seed);
  seed = ::qHash(f.metadata.normalized(QString::NormalizationForm_C), seed);
  seed = ::qHash(f.deleted, seed);
  for (Date d : {f.modTime, f.changeTime, f.createdAt, f.updatedAt, f.localUpdatedAt}) seed = qHash(d, seed);
  seed = ::qHash(f.pendingUploadPath.has_value(), seed);
  if (f.pendingUploadPath) seed = ::qHash(f.pendingUploadPath->normalized(QString::NormalizationForm_C), seed);
  return seed;
}

size_t qHash(const FileMetadata& m, size_t seed) {
  for (double d : {m.latitude, m.longitude, m.altitude}) seed = hashDouble(d, seed);
  return hashOptional(m.timestamp, seed);
}

void read(const Json& j, FileItem& f) {
  requireObject(j);
  f = FileItem{};
  f.id = readString(require(j, "id"));
  f.taskID = lenientString(j, "taskID");
  f.hash = lenientString(j, "hash");
  f.name = lenientString(j, "name");
  f.size = lenientInt64(j, "size");
  f.metadataVersion = lenientInt64(j, "metadataVersion");
  f.metadata = lenientString(j, "metadata");
  f.deleted = lenientBool(j, "deleted");
  f.modTime = dateOrDefault(j, "modTime");
  f.changeTime = dateOrDefault(j, "changeTime");
  f.createdAt = dateOrDefault(j, "createdAt");
  f.updatedAt = dateOrDefault(j, "updatedAt");
  f.localUpdatedAt = dateOrDefault(j, "localUpdatedAt");
  if (const Json* p = find(j, "pendingUploadPath"); p != nullptr && p->is_string()) {
    f.pendingUploadPath = qstr(p->get_ref<const std::string&>());
  }
}

Json toJson(const FileItem& f) {
  Json j = Json::object();
  j["id"] = string(f.id);
  j["taskID"] = string(f.taskID);
  j["hash"] = string(f.hash);
  j["name"] = string(f.name);
  j["size"] = f.size;
  j["metadataVersion"] = f.metadataVersion;
  j["metadata"] = string(f.metadata);
  j["deleted"] = f.deleted;
  j["modTime"] = date(f.modTime);
  j["changeTime"] = date(f.changeTime);
  j["createdAt"] = date(f.createdAt);
  j["updatedAt"] = date(f.updatedAt);
  return j;
}

void read(const Json& j, FileMetadata& m) {
  requireObject(j);
  m = FileMetadata{};
  m.latitude = lenientDouble(j, "Latitude");
  m.longitude = lenientDouble(j, "Longitude");
  m.altitude = lenientDouble(j, "Altitude");
  if (const Json* t = find(j, "Timestamp"); t != nullptr && t->is_string()) {
    m.timestamp = parseDate(qstr(t->get_ref<const std::string&>()));
  }
}

namespace fileKind {

QList<FileKind> all() {
  return {FileKind::Image, FileKind::Video, FileKind::Audio, FileKind::Pdf, FileKind::Document, FileKind::Other};
}

QString rawValue(FileKind k) {
  switch (k) {
    case FileKind::Image:
      return QStringLiteral("image");
    case FileKind::Video:
      return QStringLiteral("video");
    case FileKind::Audio:
      return QStringLiteral("audio");
    case FileKind::Pdf:
      return QStringLiteral("pdf");
    case FileKind::Document:
      return QStringLiteral("document");
    case FileKind::Other:
      break;
  }
  return QStringLiteral("other");
}

std::optional<FileKind> fromRaw(const QString& raw) {
  for (FileKind k : all()) {
    if (rawValue(k) == raw) return k;
  }
  return std::nullopt;
}

FileKind forName(const QString& name) {
  const QString fileName = name.section(u'/', -1);
  const qsizetype dot = fileName.lastIndexOf(u'.');
  const QString ext = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
  if (ext.isEmpty()) return FileKind::Other;
  static const QMimeDatabase db;
  const QList<QMimeType> types = db.mimeTypesForFileName(QStringLiteral("x.") + ext);
  if (types.isEmpty()) return FileKind::Other;
  const QMimeType type = types.first();
  if (!type.isValid() || type.isDefault()) return FileKind::Other;
  auto conforms = [&](const char* prefixOrName) {
    const QString want = QLatin1String(prefixOrName);
    if (want.endsWith(u'/')) {
      if (type.name().startsWith(want)) return true;
      for (const QString& parent : type.allAncestors()) {
        if (parent.startsWith(want)) return true;
      }
      return false;
    }
    return type.inherits(want);
  };
  if (conforms("image/")) return FileKind::Image;
  if (conforms("video/")) return FileKind::Video;
  if (conforms("audio/")) return FileKind::Audio;
  if (conforms("application/pdf")) return FileKind::Pdf;
  static const char* const kDocumentTypes[] = {
      "text/plain",
      "application/rtf",
      "text/rtf",
      "application/vnd.ms-powerpoint",
      "application/vnd.openxmlformats-officedocument.presentationml.presentation",
      "application/vnd.oasis.opendocument.presentation",
      "application/vnd.apple.keynote",
      "application/vnd.ms-excel",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      "application/vnd.oasis.opendocument.spreadsheet",
      "application/vnd.apple.numbers",
      "text/csv",
  };
  for (const char* t : kDocumentTypes) {
    if (conforms(t)) return FileKind::Document;
  }
  if (conforms("text/")) return FileKind::Document;
  static const QStringList kDocumentExtensions = {QStringLiteral("doc"), QStringLiteral("docx"),
                                                  QStringLiteral("pages"), QStringLiteral("html"),
                                                  QStringLiteral("eml")};
  if (kDocumentExtensions.contains(ext)) return FileKind::Document;
  return FileKind::Other;
}

bool isPlayable(FileKind k) { return k == FileKind::Video || k == FileKind::Audio; }

bool isPaged(FileKind k) { return k == FileKind::Pdf || k == FileKind::Document; }

QString symbolName(FileKind k) {
  switch (k) {
    case FileKind::Image: return QStringLiteral("photo");
    case FileKind::Video: return QStringLiteral("film");
    case FileKind::Audio: return QStringLiteral("waveform");
    case FileKind::Pdf: return QStringLiteral("doc.richtext");
    case FileKind::Document: return QStringLiteral("doc.text");
    case FileKind::Other: break;
  }
  return QStringLiteral("doc");
}

}  // namespace fileKind

}  // namespace nimbrel::ui
