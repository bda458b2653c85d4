// The accessible tree of a real view, as assistive technology reads it (on
// Linux, AT-SPI, which screen readers such as Orca use, gets the same
// QAccessibleInterface tree), and the checks every view test makes on it.
//
// Use, in a view test (offscreen platform, real QML):
//
//   testing::activateAccessibility();          // before the view is made
//   MainWindowHarness h(env);                  // or any QQuickWindow
//   ...
//   const testing::AccessibleTree tree = testing::AccessibleTree::of(h.window());
//   EXPECT_THAT(tree.unnamedInteractive(), IsEmpty()) << tree.dump();
//   EXPECT_THAT(tree.hiddenButShown(), IsEmpty()) << tree.dump();
//   const QList<testing::AccessibleRow> rows = tree.rows();   // shown rows only
//   EXPECT_EQ(rows[0].texts, QStringList({"Buy milk", ...}));
//
// - unnamedInteractive(): controls a person acts on (buttons, text fields,
//   check boxes, combo boxes, menu items, links, sliders …) that are shown
//   and have no accessible name: a screen reader can only say "button".
// - hiddenButShown(): elements that say they are shown although the person
//   cannot see them: their item is hidden or transparent (itself or through
//   an ancestor), a view keeps it undrawn (a row waiting in a list's reuse
//   pool), or it lies wholly outside
//   the part of its list (or of any clipping ancestor, or of the window)
//   that is on screen.
// - rows(): the shown rows of lists (role ListItem, Row or TreeItem), each
//   with its own name and the names of the shown elements inside it, in
//   reading order; a row that is one container with separate children reads
//   them all.
//
// Names are what a screen reader hears: the element's accessible name, or
// for a control that Qt names after its text once a screen reader is on (a
// button, a menu item, a label), that text. Plain Text items are not read
// at all unless they say what they are (Accessible.role and Accessible.name).
//
// Take the tree again after the view changed: it is a snapshot. Elements hold
// the object behind them (a QQuickItem for views), so a test can tell which
// item an element stands for.
//
// Main thread only.
#pragma once

#include <QAccessible>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

class QObject;

namespace nimbrel::ui::testing {

// Turns accessibility on for this process, as a screen reader does; views
// made afterwards expose their elements (texts included).
void activateAccessibility();

struct AccessibleElement {
  QAccessible::Role role = QAccessible::NoRole;
  QString name;
  QString description;
  QAccessible::State state;
  QPointer<QObject> object;  // the object the element stands for
  int parent = -1;           // index in AccessibleTree::elements(); -1 for the root
  QList<int> children;       // indexes, in the tree's order
  // Said to be shown: neither it nor an ancestor is reported invisible.
  bool shown = false;
  // Its role, name and object name, for messages ("Button \"Flag\" #flagButton").
  QString label() const;
};

struct AccessibleRow {
  QString name;
  QAccessible::Role role = QAccessible::NoRole;
  // The names of the shown elements inside the row, in reading order; empty
  // names are left out.
  QStringList texts;
  // The shown elements inside the row (indexes into the tree).
  QList<int> elements;
};

class AccessibleTree {
 public:
  // The tree under a window (its content) or under any object that has an
  // accessible interface; activates accessibility when it is not yet.
  static AccessibleTree of(QObject* root);

  const QList<AccessibleElement>& elements() const { return elements_; }
  const AccessibleElement& at(int i) const { return elements_.at(i); }

  // The checks; each entry names the element by its path from the root.
  QStringList unnamedInteractive() const;
  QStringList hiddenButShown() const;

  QList<AccessibleRow> rows() const;
  // The shown elements of a role, in the tree's order.
  QList<int> shown(QAccessible::Role role) const;
  // The element's path: the labels from the root down.
  QString path(int i) const;
  // Every element, one a line, indented by depth, "(hidden)" where not shown.
  QString dump() const;

  static bool isInteractive(QAccessible::Role role);

 private:
  void add(QAccessibleInterface* iface, int parent, bool parentShown, int depth);
  bool hiddenFromSight(int i) const;

  QList<AccessibleElement> elements_;
};

}  // namespace nimbrel::ui::testing
