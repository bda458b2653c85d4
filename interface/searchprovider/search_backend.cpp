/*
 * Answers searches and detail lookups from an index opened for reading on demand, and passes
 * chosen results on to the app over the session bus. Both lookups get the index through one
 * accessor, which compares the file's inode with the remembered one, so a replaced file is noticed
 * at the next call. Opening a task or a search doesn't touch the index.
 */
#include "search_backend.h"

#include "search_args.h"

#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>
#include <QVariantMap>

#include <sys/stat.h>

namespace nimbrel::searchprovider {

namespace {

// The bus may start the app first; the call is not waited for, but a reply
// within this time keeps the bus from reporting a time-out in its log.
constexpr int kAppCallTimeoutMs = 30'000;

// Gives 0 when the file can't be examined, which index() takes as no file.
quint64 inodeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return static_cast<quint64>(st.st_ino);
}

void callApp(const char* method, const QVariantList& args) {
  QDBusMessage m = QDBusMessage::createMethodCall(QString::fromLatin1(kAppService), QString::fromLatin1(kAppPath),
                                                  QStringLiteral("org.freedesktop.Application"),
                                                  QString::fromLatin1(method));
  m.setArguments(args);
  m.setAutoStartService(true);
  // No receiver is given, so neither a reply nor an error comes back to this code.
  QDBusConnection::sessionBus().callWithCallback(m, nullptr, nullptr, nullptr, kAppCallTimeoutMs);
}

}  // namespace

SearchBackend::SearchBackend(QString indexPath) : path_(std::move(indexPath)) {}

QString SearchBackend::defaultIndexPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/nimbrel/") +
         QLatin1String(searchindex::kFileName);
}

searchindex::IndexFile* SearchBackend::index() {
  const quint64 inode = inodeOf(path_);
  if (index_ && inode == inode_) return index_.get();
  // The old index is let go before the new one is opened. If opening fails, index_ stays null and
  // the next call tries again, even with an unchanged inode.
  index_.reset();
  inode_ = inode;
  if (inode != 0) index_ = searchindex::IndexFile::Open(path_, searchindex::IndexFile::Mode::Read, nullptr);
  return index_.get();
}

QStringList SearchBackend::search(const QStringList& terms) {
  searchindex::IndexFile* f = index();
  return f ? f->Search(terms, kMaxResults) : QStringList{};
}

std::vector<searchindex::IndexedTask> SearchBackend::metas(const QStringList& ids) {
  searchindex::IndexFile* f = index();
  if (!f) return {};
  std::vector<searchindex::IndexedTask> out = f->Lookup(ResultIDs(ids));
  for (searchindex::IndexedTask& t : out) {
    t.title = MetaText(t.title);
    t.path = MetaText(t.path);
  }
  return out;
}

QString SearchBackend::taskLink(const QString& id) {
  // The ID a/b?c#d becomes a%2Fb%3Fc%23d, so its slash, question mark and hash can't divide the
  // link.
  return QStringLiteral("nimbrel://task/") + QString::fromLatin1(QUrl::toPercentEncoding(id));
}

void SearchBackend::openTask(const QString& id) {
  if (!PlausibleID(id)) return;  // no task has it
  callApp("Open", {QStringList{taskLink(id)}, QVariantMap{}});
}

void SearchBackend::openSearch(const QStringList& terms) {
  // The action's parameter travels as an array of variants, hence the QDBusVariant inside a list
  // of one.
  callApp("ActivateAction",
          {QStringLiteral("search"), QVariantList{QVariant::fromValue(QDBusVariant(LaunchText(terms)))}, QVariantMap{}});
}

}  // namespace nimbrel::searchprovider
