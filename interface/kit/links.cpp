#include "kit/links.h"

#include <QDesktopServices>

#include "records/task_item.h"

namespace nimbrel::ui {

bool openLink(const QUrl& url) {
  if (!isOpenableLink(url)) return false;
  return QDesktopServices::openUrl(url);
}

bool Links::canOpen(const QUrl& url) const { return isOpenableLink(url); }

}  // namespace nimbrel::ui
