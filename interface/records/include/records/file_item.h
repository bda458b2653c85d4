// FileItem: the interface's copy of the core's attached-file record; FileKind,
// the kind of a file judged from its name through the system's MIME database;
// FileMetadata, the place and time held as JSON text in a file's metadata.
#pragma once

#include <QString>

#include <optional>

#include "records/dates.h"
#include "records/json.h"

namespace nimbrel::ui {

struct FileMetadata {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
  std::optional<Date> timestamp;

  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;  // 0 equals -0
};

size_t qHash(const FileMetadata& m, size_t seed = 0);

struct FileItem {
  QString id;
  QString taskID;
  QString hash;
  QString name;
  qint64 size = 0;
  qint64 metadataVersion = 0;
  QString metadata;  // the JSON text of FileMetadata, as the core holds it
  bool deleted = false;
  Date modTime;
  Date changeTime;
  Date createdAt;
  Date updatedAt;
  Date localUpdatedAt;                      // read, never written
  std::optional<QString> pendingUploadPath;  // read, never written

  // The metadata read from its text; nothing when it is empty or no object.
  std::optional<FileMetadata> parsedMetadata() const;

  friend bool operator==(const FileItem& a, const FileItem& b);
};

size_t qHash(const FileItem& f, size_t seed = 0);

// Lenient except "id". Writing puts out "id" to "updatedAt", every key.
void read(const Json& j, FileItem& out);
Json toJson(const FileItem& f);

// Capitalised keys, matched exactly; "Timestamp" optional, unreadable reads
// as absent. Fails only when j is no object.
void read(const Json& j, FileMetadata& out);

enum class FileKind { Image, Video, Audio, Pdf, Document, Other };

namespace fileKind {
// In their order: image, video, audio, pdf, document, other.
QList<FileKind> all();
QString rawValue(FileKind k);
std::optional<FileKind> fromRaw(const QString& raw);
// From the name's extension: the MIME type the system knows for it decides
// (image, video, audio, PDF, then text, presentation, spreadsheet or RTF as a
// document); a few extensions with no text type (doc, docx, pages, html,
// eml) are documents too; anything else, or no known type, is "other".
FileKind forName(const QString& name);
// Video and audio.
bool isPlayable(FileKind k);
// PDFs and documents: their picture is a page, mostly white, whose top (its
// title, its first lines) is what tells one from another.
bool isPaged(FileKind k);
// The symbol that stands for a file of the kind while it has no picture.
QString symbolName(FileKind k);
}  // namespace fileKind

}  // namespace nimbrel::ui
