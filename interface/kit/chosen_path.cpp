#include "kit/chosen_path.h"

#include <QDir>

namespace nimbrel::ui {

std::optional<QString> chosenLocalPath(const QUrl& chosen) {
  if (chosen.isEmpty() || !chosen.isValid()) return std::nullopt;
  if (chosen.isLocalFile()) {
    const QString host = chosen.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0) return std::nullopt;
    // toLocalFile() keeps a host as a network path ("//localhost/…").
    const QString path = host.isEmpty() ? chosen.toLocalFile() : chosen.path(QUrl::FullyDecoded);
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) return std::nullopt;
    return path;
  }
  if (!chosen.scheme().isEmpty() || !chosen.host().isEmpty()) return std::nullopt;
  // A plain path: what a URL parser took for a query or a fragment is part
  // of the name.
  QString path = chosen.path(QUrl::FullyDecoded);
  if (chosen.hasQuery()) path += u'?' + chosen.query(QUrl::FullyDecoded);
  if (chosen.hasFragment()) path += u'#' + chosen.fragment(QUrl::FullyDecoded);
  if (!path.startsWith(u'/')) return std::nullopt;
  return path;
}

}  // namespace nimbrel::ui
