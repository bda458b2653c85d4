// The search provider program as the desktop meets it: started by the
// session bus on the first search, answering GNOME Shell's and KRunner's
// calls from the index the app writes, and handing chosen results and
// searches to the app (here a stand-in on the same bus).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include "dbus_search.h"
#include "kit/testing/bus_introspection.h"
#include "search_args.h"
#include "search_backend.h"
#include "searchindex/index_file.h"

namespace nimbrel::searchprovider {
namespace {

using searchindex::IndexFile;
using searchindex::IndexItem;

// The app's side: records what the provider asks of it.
class AppStandIn : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
 public:
  // Being a child of the registered object is what makes the adaptor's slots callable on the bus.
  explicit AppStandIn(QObject* parent) : QDBusAbstractAdaptor(parent) {}
  QList<QStringList> opened;
  QList<QPair<QString, QVariantList>> actions;

 public slots:
  void Activate(const QVariantMap&) {}
  void Open(const QStringList& uris, const QVariantMap&) { opened.append(uris); }
  void ActivateAction(const QString& name, const QVariantList& parameter, const QVariantMap&) {
    actions.append({name, parameter});
  }
};

// Builds an index entry the way these tests need it: notes follow the path on a new line of the
// description, and the path's parts become keywords. "Home › Groceries" gives the keywords "Home"
// and "Groceries".
IndexItem item(const QString& id, const QString& title, const QString& path, const QString& notes = {}) {
  IndexItem i;
  i.id = id;
  i.title = title;
  i.description = notes.isEmpty() ? path : path + QLatin1Char('\n') + notes;
  i.keywords = path.split(QStringLiteral(" › "));
  return i;
}

class SearchProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTypes();
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    // The provider's service file, as `make install` writes it.
    const QString services = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                             QStringLiteral("/dbus-1/services");
    ASSERT_TRUE(QDir().mkpath(services));
    QFile service(services + QStringLiteral("/com.nimbrel.nimbrel.SearchProvider.service"));
    ASSERT_TRUE(service.open(QIODevice::WriteOnly));
    // NIMBREL_SEARCH_PROVIDER has to be a string literal, since it is joined with its neighbours
    // at compile time.
    service.write("[D-BUS Service]\nName=com.nimbrel.nimbrel.SearchProvider\nExec=" NIMBREL_SEARCH_PROVIDER "\n");
    // Closing flushes the entry to disk before the first call makes the bus look for it.
    service.close();

    app_ = new QObject;
    standIn_ = new AppStandIn(app_);
    // The object is registered before the name, so whoever finds the name also finds the object.
    ASSERT_TRUE(bus.registerObject(QString::fromLatin1(kAppPath), app_));
    ASSERT_TRUE(bus.registerService(QString::fromLatin1(kAppService)));
  }

  static QString indexPath() { return SearchBackend::defaultIndexPath(); }
  // Adds or replaces the given items and drops the removed IDs; other entries stay. A failed
  // ASSERT leaves only this helper, so the calling test goes on.
  static void writeIndex(const std::vector<IndexItem>& items, const QStringList& removed = {}) {
    QString error;
    auto f = IndexFile::Open(indexPath(), IndexFile::Mode::Write, &error);
    ASSERT_TRUE(f) << error.toStdString();
    ASSERT_TRUE(f->Write(items, removed, &error)) << error.toStdString();
  }

  // Calls the provider and blocks until it answers; the bus starts it if need be. An error reply
  // is recorded as a test failure without ending the test.
  template <typename T>
  static T call(const char* iface, const char* method, const QVariantList& args = {}) {
    QDBusInterface provider(QString::fromLatin1(kProviderService), QString::fromLatin1(kProviderPath),
                            QString::fromLatin1(iface));
    provider.setTimeout(60'000);  // the calls of megabytes below
    QDBusMessage reply = provider.callWithArgumentList(QDBus::Block, QString::fromLatin1(method), args);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      // Guards first(), which must not be called on an empty list.
      if (reply.arguments().isEmpty()) return T{};
      return qdbus_cast<T>(reply.arguments().first());
    }
  }
  static QStringList gnomeSearch(const QStringList& terms) {
    return call<QStringList>("org.gnome.Shell.SearchProvider2", "GetInitialResultSet", {terms});
  }

  static inline QObject* app_ = nullptr;
  static inline AppStandIn* standIn_ = nullptr;
};

// The steps build on one another, and the first needs a cache folder without an index, so no test
// that writes one may run earlier.
TEST_F(SearchProviderTest, AnswersTheDesktopsSearchFromTheIndex) {
  // Before the app wrote any index there is nothing to find, and no error.
  EXPECT_EQ(gnomeSearch({"milk"}), QStringList{});

  // The best match is not written first, so the expected order below can't come from the order of
  // writing.
  writeIndex({item("bread", "Bread", "Home › Groceries", "we have no milk left"),
              item("cow", "Milk the cow", "Farm › Animals"), item("buy", "Buy milk", "Home › Groceries"),
              item("other", "Something else", "Work › Desk")});
  // "buy" and "cow" have the word in their titles and come before "bread", which has it only in
  // its notes.
  EXPECT_EQ(gnomeSearch({"milk"}), (QStringList{"buy", "cow", "bread"}));
  // The unfinished term "bu" matches the beginning of "Buy"; the other two tasks hold nothing that
  // begins so.
  EXPECT_EQ(call<QStringList>("org.gnome.Shell.SearchProvider2", "GetSubsearchResultSet",
                              {QStringList{"buy", "cow", "bread"}, QStringList{"milk", "bu"}}),
            QStringList{"buy"});

  // An ID the index doesn't hold is left out without an error, and the rest keep the order asked
  // for.
  const auto metas = call<QList<QVariantMap>>("org.gnome.Shell.SearchProvider2", "GetResultMetas",
                                              {QStringList{"cow", "gone", "buy"}});
  ASSERT_EQ(metas.size(), 2);
  // Compares the whole map, so a further key in the result would fail here too.
  EXPECT_EQ(metas[0], (QVariantMap{{"id", "cow"}, {"name", "Milk the cow"}, {"description", "Farm › Animals"}}));
  EXPECT_EQ(metas[1].value("name"), "Buy milk");

  // KRunner sends the search as one string: surrounding and doubled blanks and the capitals must
  // not matter, and both words must match, which leaves only "cow".
  const auto matches = call<RemoteMatches>("org.kde.krunner1", "Match", {QStringLiteral("  MILK  cow ")});
  ASSERT_EQ(matches.size(), 1);
  EXPECT_EQ(matches[0].id, "cow");
  EXPECT_EQ(matches[0].text, "Milk the cow");
  EXPECT_EQ(matches[0].type, KRunner::kPossibleMatch);
  EXPECT_EQ(matches[0].properties.value("subtext"), "Farm › Animals");
  const auto ranked = call<RemoteMatches>("org.kde.krunner1", "Match", {QStringLiteral("milk")});
  ASSERT_EQ(ranked.size(), 3);
  // Relevance has to fall strictly from one match to the next, so that the index's order survives
  // in KRunner.
  EXPECT_GT(ranked[0].relevance, ranked[1].relevance);
  EXPECT_GT(ranked[1].relevance, ranked[2].relevance);
  EXPECT_TRUE(call<RemoteActions>("org.kde.krunner1", "Actions").isEmpty());

  // The app writes while the provider runs: the provider reads the new state.
  writeIndex({item("cow", "Feed the goats", "Farm › Animals")}, {"bread"});
  // "bread" is removed and "cow" no longer mentions milk, while "buy" was not part of the write
  // and must still be found.
  EXPECT_EQ(gnomeSearch({"milk"}), QStringList{"buy"});
  EXPECT_EQ(gnomeSearch({"goats"}), QStringList{"cow"});
  {
    QString error;
    auto f = IndexFile::Open(indexPath(), IndexFile::Mode::Write, &error);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Clear(&error)) << error.toStdString();
  }
  EXPECT_EQ(gnomeSearch({"milk"}), QStringList{});
}

// What another program may send costs no more than a person's search, every
// reply stays far below the bus's message limit, and the provider goes on
// answering afterwards.
TEST_F(SearchProviderTest, CallsOfAnySizeGetBoundedAnswers) {
  // The name has 100,013 characters, 13 of them before the long run, far over the 500 a result may
  // show.
  const QString longName = QStringLiteral("Milk the cow ") + QString(100'000, QLatin1Char('o'));
  writeIndex({item("cow", longName, "Farm › Animals"), item("buy", "Buy milk", "Home › Groceries")});

  // A million IDs, nearly all one task's; unknown ones; an ID of a megabyte.
  QStringList ids(1'000'000, QStringLiteral("cow"));
  ids.insert(500'000, QStringLiteral("buy"));
  for (int i = 0; i < 1000; ++i) ids.append(QStringLiteral("gone%1").arg(i));
  // Too long to be an ID, so it is skipped. Then "cow" is taken once, its repeats are passed over,
  // "buy" is reached at position 500,001, and gone0 to gone97 fill the limit of 100. Two of those
  // hundred exist in the index.
  ids.prepend(QString(1 << 20, QLatin1Char('c')));
  const auto metas = call<QList<QVariantMap>>("org.gnome.Shell.SearchProvider2", "GetResultMetas", {ids});
  ASSERT_EQ(metas.size(), 2);
  EXPECT_EQ(metas[0].value("id"), "cow");
  // The name holds no surrogate pairs, so a plain left() gives the same text as the provider's
  // cut.
  EXPECT_EQ(metas[0].value("name").toString(), longName.left(kMaxMetaChars));
  EXPECT_EQ(metas[1].value("id"), "buy");

  // Search terms: one 160,000 times, 160,000 of them, a query of megabytes.
  EXPECT_EQ(gnomeSearch(QStringList(160'000, QStringLiteral("milk"))), (QStringList{"buy", "cow"}));
  QStringList distinct;
  for (int i = 0; i < 160'000; ++i) distinct.append(QStringLiteral("t%1").arg(i));
  // No task holds any of these words, so the answer is empty rather than an error.
  EXPECT_EQ(gnomeSearch(distinct), QStringList{});
  // The earlier results passed here name no task, yet "buy" is expected: the answer must come from
  // the terms and not from narrowing that list.
  EXPECT_EQ(call<QStringList>("org.gnome.Shell.SearchProvider2", "GetSubsearchResultSet",
                              {distinct, QStringList(160'000, QStringLiteral("BUY"))}),
            QStringList{"buy"});
  QString query;
  // Makes a query of five million characters out of one repeated word.
  for (int i = 0; i < 1'000'000; ++i) query += QStringLiteral("milk ");
  const auto matches = call<RemoteMatches>("org.kde.krunner1", "Match", {query});
  ASSERT_EQ(matches.size(), 2);
  // The second match is "cow", whose name was cut to exactly the limit.
  EXPECT_EQ(matches[1].text.size(), kMaxMetaChars);

  // Still there, and still answering.
  EXPECT_EQ(gnomeSearch({"cow"}), QStringList{"cow"});
}

TEST_F(SearchProviderTest, ChosenResultsAndSearchesGoToTheApp) {
  standIn_->opened.clear();
  standIn_->actions.clear();
  // The last argument is made a uint because the interface declares an unsigned 32-bit timestamp;
  // a plain 0 would travel as a signed integer.
  call<void>("org.gnome.Shell.SearchProvider2", "ActivateResult",
             {QStringLiteral("a/b?c#d"), QStringList{"milk"}, QVariant::fromValue(uint(0))});
  call<void>("org.kde.krunner1", "Run", {QStringLiteral("cow"), QString()});
  call<void>("org.gnome.Shell.SearchProvider2", "LaunchSearch", {QStringList{"buy", "milk"}, QVariant::fromValue(uint(0))});
  ASSERT_TRUE(QTest::qWaitFor([] { return standIn_->opened.size() == 2 && standIn_->actions.size() == 1; }, 10'000));
  // The ID cannot turn the link into another one.
  EXPECT_EQ(standIn_->opened[0], QStringList{"nimbrel://task/a%2Fb%3Fc%23d"});
  EXPECT_EQ(standIn_->opened[1], QStringList{"nimbrel://task/cow"});
  EXPECT_EQ(standIn_->actions[0].first, "search");
  ASSERT_EQ(standIn_->actions[0].second.size(), 1);
  // The action's parameter arrives still wrapped as a D-Bus variant and has to be unwrapped before
  // its text can be compared.
  EXPECT_EQ(qvariant_cast<QDBusVariant>(standIn_->actions[0].second[0]).variant().toString(), "buy milk");
}

// The desktop reads the provider's interfaces with every argument named,
// and the description is the one the provider serves.
TEST_F(SearchProviderTest, IntrospectionNamesEveryArgumentOfWhatIsServed) {
  QString error;
  const QList<ui::testing::BusInterface> found = ui::testing::introspectOnSessionBus(
      QString::fromLatin1(kProviderService), QString::fromLatin1(kProviderPath), &error);
  ASSERT_FALSE(found.isEmpty()) << error.toStdString();
  const QStringList unnamed = ui::testing::unnamedArguments(found);
  EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join("\n").toStdString();
  // Pairs each interface name with the adaptor class its description is compared with. A further
  // interface is compared only once it has an entry here.
  const struct {
    const char* name;
    const QMetaObject* adaptor;
  } served[] = {{"org.gnome.Shell.SearchProvider2", &GnomeSearchProvider::staticMetaObject},
                {"org.kde.krunner1", &KRunner::staticMetaObject}};
  for (const auto& s : served) {
    const ui::testing::BusInterface* described = ui::testing::findInterface(found, QString::fromLatin1(s.name));
    // Has to end the test, since the pointer is dereferenced next and again after the loop.
    ASSERT_NE(described, nullptr) << s.name;
    const QStringList differ = ui::testing::mismatches(*described, s.adaptor);
    EXPECT_TRUE(differ.isEmpty()) << s.name << ": " << differ.join("\n").toStdString();
  }
  const ui::testing::BusMethod* metas = ui::testing::findInterface(found, "org.gnome.Shell.SearchProvider2")
                                            ->method("GetResultMetas");
  ASSERT_NE(metas, nullptr);
  // One argument goes in and one comes out; the second is the reply.
  ASSERT_EQ(metas->args.size(), 2);
  EXPECT_EQ(metas->args[1].name, "metas");
  EXPECT_EQ(metas->args[1].direction, "out");
}

}  // namespace
}  // namespace nimbrel::searchprovider

int main(int argc, char** argv) {
  // The application object must exist before the tests run and outlive them, because the bus
  // connection and the waiting for calls depend on it.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "search_provider_test.moc"
