/*
 * Answers GNOME Shell's and KRunner's D-Bus calls by passing them to SearchBackend and packing its
 * tasks into the shape each desktop expects. Searching takes two steps: search() yields task ids,
 * metas() turns ids into texts. GNOME Shell asks for these in separate calls, while Match does
 * both in one. Each slot reports use first, even for a caller it then refuses, and touches the
 * backend only after accept() returns true.
 */
#include "dbus_search.h"

#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusReply>

#include <unistd.h>

namespace nimbrel::searchprovider {

// The order of the fields is the wire signature, sssida{sv}. A change here must also be made in
// operator>> and in KRunner's introspection text.
QDBusArgument& operator<<(QDBusArgument& arg, const RemoteMatch& m) {
  arg.beginStructure();
  arg << m.id << m.text << m.iconName << m.type << m.relevance << m.properties;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, RemoteMatch& m) {
  arg.beginStructure();
  arg >> m.id >> m.text >> m.iconName >> m.type >> m.relevance >> m.properties;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const RemoteAction& a) {
  arg.beginStructure();
  arg << a.id << a.text << a.iconName;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, RemoteAction& a) {
  arg.beginStructure();
  arg >> a.id >> a.text >> a.iconName;
  arg.endStructure();
  return arg;
}

void RegisterTypes() {
  // Qt cannot marshal these types until they are registered; it derives their signatures by
  // running the operators above.
  qDBusRegisterMetaType<RemoteMatch>();
  qDBusRegisterMetaType<RemoteMatches>();
  qDBusRegisterMetaType<RemoteAction>();
  qDBusRegisterMetaType<RemoteActions>();
  qDBusRegisterMetaType<QList<QVariantMap>>();
}

bool AcceptCaller(const QDBusContext& call) {
  // service() is the sender's bus name, and the bus itself is asked who owns it, so nothing in the
  // message's arguments counts. A failed lookup is refused like a foreign user.
  const QDBusReply<uint> uid = call.connection().interface()->serviceUid(call.message().service());
  if (uid.isValid() && uid.value() == ::getuid()) return true;
  // Sending the error also marks the reply as delayed, so the empty value a slot returns
  // afterwards is not sent as a second answer.
  call.sendErrorReply(QDBusError::AccessDenied, QStringLiteral("not a program of this user"));
  return false;
}

GnomeSearchProvider::GnomeSearchProvider(ProviderObject* parent, SearchBackend* backend)
    : QDBusAbstractAdaptor(parent), backend_(backend) {}

QStringList GnomeSearchProvider::GetInitialResultSet(const QStringList& terms) {
  used();
  if (!accept()) return {};
  return backend_->search(terms);
}

// Searched afresh rather than narrowed: the earlier set stops at the
// result limit, and a longer search may match tasks beyond it.
QStringList GnomeSearchProvider::GetSubsearchResultSet(const QStringList&, const QStringList& terms) {
  used();
  if (!accept()) return {};
  return backend_->search(terms);
}

QList<QVariantMap> GnomeSearchProvider::GetResultMetas(const QStringList& ids) {
  used();
  QList<QVariantMap> out;
  if (!accept()) return out;
  for (const searchindex::IndexedTask& t : backend_->metas(ids)) {
    out.append(QVariantMap{{QStringLiteral("id"), t.id},
                           {QStringLiteral("name"), t.title},
                           {QStringLiteral("description"), t.path}});
  }
  return out;
}

void GnomeSearchProvider::ActivateResult(const QString& id, const QStringList&, uint) {
  used();
  if (accept()) SearchBackend::openTask(id);
}

void GnomeSearchProvider::LaunchSearch(const QStringList& terms, uint) {
  used();
  if (accept()) SearchBackend::openSearch(terms);
}

KRunner::KRunner(ProviderObject* parent, SearchBackend* backend) : QDBusAbstractAdaptor(parent), backend_(backend) {}

RemoteActions KRunner::Actions() {
  used();
  // No accept() here: the list is empty for everyone and tells nothing of the tasks.
  return {};
}

RemoteMatches KRunner::Match(const QString& query) {
  used();
  if (!accept()) return {};
  // The index splits the query into terms itself, reading no more of it
  // than a search can use.
  const QStringList ids = backend_->search({query});
  RemoteMatches out;
  // KRunner orders by relevance: the index's order, from 1 down.
  double relevance = 1.0;
  for (const searchindex::IndexedTask& t : backend_->metas(ids)) {
    RemoteMatch m;
    m.id = t.id;
    m.text = t.title;
    m.iconName = QStringLiteral("nimbrel");
    m.type = kPossibleMatch;
    m.relevance = relevance;
    m.properties.insert(QStringLiteral("subtext"), t.path);
    out.append(m);
    // Were kMaxResults 5, matches would get 1.0, 0.9, 0.8, 0.7 and 0.6: strictly falling, yet
    // above 0.5 up to the limit.
    relevance -= 0.5 / kMaxResults;
  }
  return out;
}

// The action id is ignored because Actions offers none; matchId is the task id that Match put in
// m.id.
void KRunner::Run(const QString& matchId, const QString&) {
  used();
  if (accept()) SearchBackend::openTask(matchId);
}

}  // namespace nimbrel::searchprovider
