// The task list as a screen reader follows it: over the accessibility bus
// (AT-SPI), from a connection of its own, in the real main window under a
// window manager on Xvfb, with the keys pressed through the X server. The
// reader asks for the events a screen reader asks for, finds the app under
// the desktop as a screen reader does, and when the focus moves reads the
// focused element's name and states.
//
// Run by ui_list_atspi_test inside a D-Bus session of its own
// (scripts/with-session-bus), whose session bus starts the accessibility
// bus and its registry, and with QT_LINUX_ACCESSIBILITY_ALWAYS_ON, as a
// desktop with a screen reader on has it.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <memory>

#include "kit/testing/qt_test_main.h"
#include "kit/testing/scripted_core.h"
#include "task_list_presenter.h"
#include "testing/view_harness.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using testing::MainWindowHarness;
using testing::ScriptedCore;
using testing::spinUntil;

// AT-SPI's states, as bits of the two words GetState answers.
constexpr int kFocused = 12;
constexpr int kSelectable = 22;
constexpr int kSelected = 23;

const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");

// An object on the accessibility bus: the bus name of its application and
// its path.
struct Ref {
  QString service;
  QString path;
  bool operator==(const Ref&) const = default;
};

// A screen reader's side of the accessibility bus.
class Reader : public QObject {
  Q_OBJECT

 public:
  // Connects to the accessibility bus, whose address the session bus gives.
  bool connect() {
    QDBusMessage ask = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    const QDBusMessage address = call(QDBusConnection::sessionBus(), ask);
    if (address.type() != QDBusMessage::ReplyMessage || address.arguments().isEmpty()) {
      error_ = "no accessibility bus: " + address.errorMessage();
      return false;
    }
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(address.arguments().first().toString(), QStringLiteral("screen-reader")));
    if (!bus_->isConnected()) {
      error_ = "cannot reach the accessibility bus: " + bus_->lastError().message();
      return false;
    }
    for (const char* signal : {"StateChanged", "PropertyChange", "ChildrenChanged"}) {
      bus_->connect(QString(), QString(), "org.a11y.atspi.Event.Object", signal, this, SLOT(heard(QDBusMessage)));
    }
    bus_->connect(QString(), QString(), "org.a11y.atspi.Event.Focus", "Focus", this, SLOT(heard(QDBusMessage)));
    // What Orca listens for; the app sends only events someone asked for.
    for (const char* event : {"object:state-changed:", "focus:", "object:children-changed:"}) {
      QDBusMessage reg = QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                                        "org.a11y.atspi.Registry", "RegisterEvent");
      reg << QString::fromLatin1(event);
      const QDBusMessage r = call(*bus_, reg);
      if (r.type() == QDBusMessage::ErrorMessage) {
        error_ = "the registry refused " + QString::fromLatin1(event) + ": " + r.errorMessage();
        return false;
      }
    }
    return true;
  }
  QString error() const { return error_; }

  // The applications under the desktop.
  QList<Ref> applications() { return children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}); }

  QList<Ref> children(const Ref& of) {
    QDBusMessage m = QDBusMessage::createMethodCall(of.service, of.path, kAccessible, "GetChildren");
    const QDBusMessage r = call(*bus_, m);
    QList<Ref> out;
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return out;
    const QDBusArgument arg = r.arguments().first().value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      Ref ref;
      QDBusObjectPath path;
      arg.beginStructure();
      arg >> ref.service >> path;
      arg.endStructure();
      ref.path = path.path();
      out << ref;
    }
    arg.endArray();
    return out;
  }

  QString name(const Ref& of) {
    QDBusMessage m = QDBusMessage::createMethodCall(of.service, of.path, "org.freedesktop.DBus.Properties", "Get");
    m << kAccessible << QStringLiteral("Name");
    const QDBusMessage r = call(*bus_, m);
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return "<no name: " + r.errorMessage() + ">";
    return r.arguments().first().value<QDBusVariant>().variant().toString();
  }

  QString roleName(const Ref& of) {
    const QDBusMessage r = call(*bus_, QDBusMessage::createMethodCall(of.service, of.path, kAccessible, "GetRoleName"));
    return r.arguments().isEmpty() ? QString() : r.arguments().first().toString();
  }

  // The states, one bit each; 0 when it cannot be read.
  quint64 states(const Ref& of) {
    const QDBusMessage r = call(*bus_, QDBusMessage::createMethodCall(of.service, of.path, kAccessible, "GetState"));
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return 0;
    QList<uint> words;
    r.arguments().first().value<QDBusArgument>() >> words;
    return words.size() == 2 ? (quint64(words[1]) << 32) | words[0] : 0;
  }

  // The objects that said they took the focus, in order: a copy, since
  // each call above runs the event loop, and a focus event heard there
  // grows the list while a caller walks it.
  QList<Ref> focused() const { return focused_; }

 private slots:
  void heard(const QDBusMessage& m) {
    const QList<QVariant> args = m.arguments();
    const bool focus = m.interface() == u"org.a11y.atspi.Event.Focus" ||
                       (m.member() == u"StateChanged" && args.size() >= 2 &&
                        args[0].toString() == u"focused" && args[1].toInt() == 1);
    if (focus && (focused_.isEmpty() || !(focused_.last() == Ref{m.service(), m.path()}))) {
      focused_ << Ref{m.service(), m.path()};
    }
  }

 private:
  // A call answered while this thread's event loop runs, so that the app's
  // own bridge, on this thread too, can answer it.
  static QDBusMessage call(const QDBusConnection& bus, const QDBusMessage& m) {
    QDBusPendingCall pending = bus.asyncCall(m, 10000);
    spinUntil([&] { return pending.isFinished(); }, 15000);
    return pending.isFinished() ? pending.reply() : m.createErrorReply(QDBusError::Timeout, "no answer");
  }

  std::unique_ptr<QDBusConnection> bus_;
  QList<Ref> focused_;
  QString error_;
};

// A key pressed and let go through the X server (XTEST), as from a keyboard:
// it reaches the window that has the X input focus.
bool pressKey(quint32 keysym) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 != nullptr ? x11->connection() : nullptr;
  if (c == nullptr) return false;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* map =
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
  if (map == nullptr) return false;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  xcb_keycode_t code = 0;
  for (int i = 0; i < count * map->keysyms_per_keycode && code == 0; ++i) {
    if (syms[i] == keysym) code = static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
  }
  std::free(map);
  if (code == 0) return false;
  xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(c);
  return true;
}

constexpr quint32 kDown = 0xff54;  // XK_Down

// Down in the list moves the selection, and the reader hears that the new
// row took the focus, reads its name and finds it selected; the row it left
// is neither focused nor selected any more.
TEST(ListAtSpiTest, DownReportsTheNewRowSelectedAndFocused) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  Reader reader;
  ASSERT_TRUE(reader.connect()) << reader.error().toStdString();

  ScriptedCore core;
  core.tasks = ScriptedCore::makeTasks(12);
  MainWindowHarness harness(core.env.get());
  ASSERT_TRUE(harness.ok());
  ASSERT_TRUE(spinUntil([&] { return harness.list() != nullptr && harness.list()->loaded(); }));
  // The app as the reader finds it, under the desktop.
  ASSERT_TRUE(spinUntil([&] { return !reader.applications().isEmpty(); }, 30000)) << "the app never joined the desktop";

  harness.window()->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(harness.window()));
  QQuickItem* list = harness.item("taskList");
  ASSERT_NE(list, nullptr);
  list->forceActiveFocus();
  ASSERT_TRUE(spinUntil([&] { return list->hasActiveFocus(); }));

  // The focused row as the reader reads it once the focus came to a row
  // named name: its role, its states.
  auto readsFocusOn = [&](const QString& name, Ref* row) {
    return spinUntil(
        [&] {
          for (const Ref& r : reader.focused()) {
            if (reader.name(r) == name) {
              *row = r;
              return true;
            }
          }
          return false;
        },
        15000);
  };
  auto heard = [&] {
    QStringList out;
    for (const Ref& r : reader.focused()) out << reader.roleName(r) + " \"" + reader.name(r) + "\"";
    return out.join(", ").toStdString();
  };

  // Down from no row: the first row.
  ASSERT_TRUE(pressKey(kDown));
  Ref first;
  ASSERT_TRUE(readsFocusOn("Task 0", &first)) << heard();
  ASSERT_EQ(harness.model()->selectionList(), QStringList{"t0"});

  // Down again: the second, selected and focused, and the first neither.
  ASSERT_TRUE(pressKey(kDown));
  Ref second;
  ASSERT_TRUE(readsFocusOn("Task 1", &second)) << heard();
  EXPECT_EQ(harness.model()->selectionList(), QStringList{"t1"});
  EXPECT_EQ(reader.roleName(second), "list item");
  const quint64 now = reader.states(second);
  EXPECT_TRUE(now & (1ULL << kFocused)) << std::hex << now;
  EXPECT_TRUE(now & (1ULL << kSelected)) << std::hex << now;
  EXPECT_TRUE(now & (1ULL << kSelectable)) << std::hex << now;
  const quint64 before = reader.states(first);
  EXPECT_FALSE(before & (1ULL << kFocused)) << std::hex << before;
  EXPECT_FALSE(before & (1ULL << kSelected)) << std::hex << before;
}

}  // namespace
}  // namespace nimbrel::ui

#include "list_atspi_test.moc"
