#include "kit/testing/accessibility.h"

#include <QAccessibleInterface>
#include <QMetaEnum>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QtQuick/private/qquickitem_p.h>

namespace nimbrel::ui::testing {

namespace {

QString roleName(QAccessible::Role role) {
  const char* key = QMetaEnum::fromType<QAccessible::Role>().valueToKey(role);
  return key != nullptr ? QString::fromLatin1(key) : QString::number(int(role));
}

bool isRow(QAccessible::Role role) {
  return role == QAccessible::ListItem || role == QAccessible::Row || role == QAccessible::TreeItem;
}

// The part of the scene that item's ancestors leave on screen: the window,
// narrowed by every ancestor that clips or scrolls its content.
QRectF visibleArea(const QQuickItem* item) {
  QRectF area;
  if (const QQuickWindow* w = item->window()) area = QRectF(QPointF(0, 0), QSizeF(w->size()));
  for (const QQuickItem* a = item->parentItem(); a != nullptr; a = a->parentItem()) {
    if (a->clip() || a->inherits("QQuickFlickable")) {
      area &= a->mapRectToScene(QRectF(0, 0, a->width(), a->height()));
    }
  }
  return area;
}

// The name a screen reader hears. Qt Quick Controls name a button, a menu
// item or a label after its text once a screen reader switches accessibility
// on; on a platform without one (the tests' offscreen platform) they never
// do, so the walk reads those names as Qt would give them.
QString nameOf(QAccessibleInterface* iface) {
  const QString name = iface->text(QAccessible::Name);
  if (!name.isEmpty()) return name;
  const QObject* o = iface->object();
  if (o != nullptr && (o->inherits("QQuickAbstractButton") || o->inherits("QQuickLabel"))) {
    return o->property("text").toString();
  }
  return name;
}

}  // namespace

void activateAccessibility() {
  if (!QAccessible::isActive()) QAccessible::setActive(true);
}

QString AccessibleElement::label() const {
  QString s = roleName(role);
  if (!name.isEmpty()) s += QStringLiteral(" \"%1\"").arg(name);
  if (object && !object->objectName().isEmpty()) s += QStringLiteral(" #") + object->objectName();
  return s;
}

AccessibleTree AccessibleTree::of(QObject* root) {
  activateAccessibility();
  AccessibleTree tree;
  if (root == nullptr) return tree;
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(root);
  if (iface != nullptr) tree.add(iface, -1, true, 0);
  return tree;
}

void AccessibleTree::add(QAccessibleInterface* iface, int parent, bool parentShown, int depth) {
  // A tree deeper than any view: a cycle in a broken interface.
  if (iface == nullptr || !iface->isValid() || depth > 200) return;
  AccessibleElement e;
  e.role = iface->role();
  e.name = nameOf(iface);
  e.description = iface->text(QAccessible::Description);
  e.state = iface->state();
  e.object = iface->object();
  e.parent = parent;
  e.shown = parentShown && !e.state.invisible;
  const int index = static_cast<int>(elements_.size());
  elements_.append(e);
  if (parent >= 0) elements_[parent].children.append(index);
  const bool shown = e.shown;
  const int n = iface->childCount();
  for (int i = 0; i < n; ++i) add(iface->child(i), index, shown, depth + 1);
}

bool AccessibleTree::isInteractive(QAccessible::Role role) {
  switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::Dial:
    case QAccessible::MenuItem:
    case QAccessible::Link:
    case QAccessible::PageTab:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
    case QAccessible::HotkeyField:
      return true;
    default:
      return false;
  }
}

QStringList AccessibleTree::unnamedInteractive() const {
  QStringList out;
  for (int i = 0; i < elements_.size(); ++i) {
    const AccessibleElement& e = elements_.at(i);
    if (e.shown && isInteractive(e.role) && e.name.trimmed().isEmpty()) out << path(i);
  }
  return out;
}

bool AccessibleTree::hiddenFromSight(int i) const {
  const auto* item = qobject_cast<const QQuickItem*>(elements_.at(i).object.data());
  if (item == nullptr) return false;
  if (item->window() == nullptr || !item->window()->isVisible() || !item->isVisible()) return true;
  qreal opacity = 1;
  for (const QQuickItem* a = item; a != nullptr; a = a->parentItem()) {
    opacity *= a->opacity();
    // Culled: a view keeps it but does not draw it (a row in a list's pool).
    if (QQuickItemPrivate::get(a)->culled) return true;
  }
  if (qFuzzyIsNull(opacity)) return true;
  const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  // An item without an extent is judged by its content, not by where it is.
  if (rect.isEmpty()) return false;
  return !rect.intersects(visibleArea(item));
}

QStringList AccessibleTree::hiddenButShown() const {
  QStringList out;
  for (int i = 0; i < elements_.size(); ++i) {
    // Reported once, at the outermost such element: its content goes with it.
    const AccessibleElement& e = elements_.at(i);
    if (!e.shown || !hiddenFromSight(i)) continue;
    if (e.parent >= 0 && elements_.at(e.parent).shown && hiddenFromSight(e.parent)) continue;
    out << path(i);
  }
  return out;
}

QList<AccessibleRow> AccessibleTree::rows() const {
  QList<AccessibleRow> out;
  for (int i = 0; i < elements_.size(); ++i) {
    const AccessibleElement& e = elements_.at(i);
    if (!e.shown || !isRow(e.role)) continue;
    AccessibleRow row;
    row.name = e.name;
    row.role = e.role;
    // The row's shown descendants, depth first, in the tree's order.
    QList<int> stack(e.children.rbegin(), e.children.rend());
    while (!stack.isEmpty()) {
      const int c = stack.takeLast();
      const AccessibleElement& child = elements_.at(c);
      if (!child.shown) continue;
      row.elements << c;
      if (!child.name.isEmpty()) row.texts << child.name;
      for (auto it = child.children.rbegin(); it != child.children.rend(); ++it) stack << *it;
    }
    out << row;
  }
  return out;
}

QList<int> AccessibleTree::shown(QAccessible::Role role) const {
  QList<int> out;
  for (int i = 0; i < elements_.size(); ++i) {
    if (elements_.at(i).shown && elements_.at(i).role == role) out << i;
  }
  return out;
}

QString AccessibleTree::path(int i) const {
  QStringList parts;
  for (int at = i; at >= 0; at = elements_.at(at).parent) parts.prepend(elements_.at(at).label());
  return parts.join(QStringLiteral(" / "));
}

QString AccessibleTree::dump() const {
  QString out;
  for (int i = 0; i < elements_.size(); ++i) {
    int depth = 0;
    for (int at = elements_.at(i).parent; at >= 0; at = elements_.at(at).parent) ++depth;
    out += QString(depth * 2, QLatin1Char(' ')) + elements_.at(i).label();
    if (!elements_.at(i).shown) out += QStringLiteral(" (hidden)");
    out += QLatin1Char('\n');
  }
  return out;
}

}  // namespace nimbrel::ui::testing
