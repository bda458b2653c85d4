#include "kit/links.h"

#include "environment/desktop_opener.h"

#include "records/task_item.h"

namespace nimbrel::ui {

bool openLink(const QUrl& url) {
  if (!isOpenableLink(url)) return false;
  openOnDesktop(url);
  return true;
}

bool Links::canOpen(const QUrl& url) const { return isOpenableLink(url); }

}  // namespace nimbrel::ui
