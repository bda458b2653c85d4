// For the interface's view tests: finding the items of a Qt Quick scene by
// objectName, acting on them as a user would (a click, typed keys, a scroll
// that brings an item into view), and saving a picture of the window.
// Main thread only.
#pragma once

#include <QList>
#include <QPointF>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace nimbrel::ui::testing {

// Makes the window that qml (a Window) describes with these initial
// properties, shows it and waits until it is exposed and active; null (and
// the component's errors in the log) when it cannot be made. The engine
// gets the app's module path; the caller keeps the engine alive longer than
// the window.
std::unique_ptr<QObject> showWindow(QQmlEngine* engine, const char* qml, const QVariantMap& properties);

// The first item of that objectName under root (root's own QObject
// children first, then the visual tree, where delegates and popups'
// contents hang), or null.
QQuickItem* findItem(QObject* root, const QString& name);
// Every item of that name in the visual tree under root.
QList<QQuickItem*> findItems(QQuickItem* root, const QString& name);

// Where in window's scene the point at of item (its centre by default) is
// shown, once a polish the window has scheduled has run: a change of layout
// moves an item only then.
QPointF shownAt(QQuickWindow* window, QQuickItem* item, std::optional<QPointF> at = std::nullopt);

// Clicks the middle of item.
void clickItem(QQuickWindow* window, QQuickItem* item, Qt::MouseButton button = Qt::LeftButton,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// Sends each character of text (Latin-1) as a key press.
void typeText(QQuickWindow* window, const QString& text);
// Scrolls the nearest flickable around item until item is in view; item.
QQuickItem* scrollIntoView(QQuickItem* item);

// Saves the window as <name>.png into $NIMBREL_SCREENSHOTS when that is
// set; true when nothing was asked or the picture was saved.
bool saveScreenshot(QQuickWindow* window, const QString& name);

}  // namespace nimbrel::ui::testing
