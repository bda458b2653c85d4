// KeyedRows: brings the rows of a list model to a new list with the
// smallest change it can find, each row known by its record's ID.
//
// Rows that went are removed (in runs, from the end); rows that stay keep
// their identity (moved where the order changed, their data changed in
// place where their record did); new rows are inserted (in runs). A view
// keeps its delegates for the rows that stay, its place, and the row a
// screen reader is on, and a click that lands meanwhile meets the row it
// aimed at. Only a list that holds an ID twice, or reorders many rows
// (where one reset is cheaper than the moves), resets the model.
//
// The model calls follow() from one of its own functions, handing over
// itself and its row list; it befriends KeyedRows for the protected
// begin/end calls of QAbstractItemModel. Main thread only.
#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

namespace nimbrel::ui {

struct KeyedRows {
  // Past this many rows out of their order the model resets.
  static constexpr int kMaxDescents = 32;

  // Brings rows to next. rowKey(row) and itemKey(item) give the ID; make(item)
  // makes a new row; update(row, item) brings a kept row to item and says
  // whether it changed (its row then gets dataChanged). settled() runs once
  // the rows are next's, before a reset ends (so anything kept beside the
  // rows, an index by ID, is right when the views read them again). Returns
  // whether the model was reset.
  template <typename Model, typename Row, typename Item, typename RowKey, typename ItemKey, typename Make,
            typename Update, typename Settled>
  static bool follow(Model& model, QList<Row>& rows, const QList<Item>& next, RowKey rowKey, ItemKey itemKey,
                     Make make, Update update, Settled settled) {
    QHash<QString, int> wanted;
    wanted.reserve(next.size());
    for (int i = 0; i < next.size(); ++i) wanted.insert(itemKey(next[i]), i);

    // Rows that stay, in their present order, and where they go.
    int descents = 0;
    int last = -1;
    for (const Row& r : rows) {
      auto it = wanted.constFind(rowKey(r));
      if (it == wanted.constEnd()) continue;
      if (*it < last) ++descents;
      last = *it;
    }
    if (wanted.size() != next.size() || descents > kMaxDescents) {
      model.beginResetModel();
      rows.clear();
      rows.reserve(next.size());
      for (const Item& item : next) rows << make(item);
      settled();
      model.endResetModel();
      return true;
    }

    // 1. Rows that went, in runs from the end.
    for (int i = static_cast<int>(rows.size()) - 1; i >= 0; --i) {
      if (wanted.contains(rowKey(rows[i]))) continue;
      int first = i;
      while (first > 0 && !wanted.contains(rowKey(rows[first - 1]))) --first;
      model.beginRemoveRows({}, first, i);
      rows.remove(first, i - first + 1);
      model.endRemoveRows();
      i = first;
    }

    // 2. Walk the new order: keep, move or insert.
    QSet<QString> present;
    present.reserve(rows.size());
    for (const Row& r : rows) present.insert(rowKey(r));
    auto refresh = [&](int i) {
      if (update(rows[i], next[i])) emit model.dataChanged(model.index(i, 0), model.index(i, 0));
    };
    for (int i = 0; i < next.size(); ++i) {
      const QString id = itemKey(next[i]);
      if (i < rows.size() && rowKey(rows[i]) == id) {
        refresh(i);
        continue;
      }
      if (present.contains(id)) {
        int j = i + 1;
        while (j < rows.size() && rowKey(rows[j]) != id) ++j;
        model.beginMoveRows({}, j, j, {}, i);
        rows.move(j, i);
        model.endMoveRows();
        refresh(i);
        continue;
      }
      int end = i;
      while (end + 1 < next.size() && !present.contains(itemKey(next[end + 1]))) ++end;
      model.beginInsertRows({}, i, end);
      QList<Row> run;
      run.reserve(end - i + 1);
      for (int k = i; k <= end; ++k) run << make(next[k]);
      rows.insert(i, run.size(), Row{});
      for (int k = 0; k < run.size(); ++k) rows[i + k] = std::move(run[k]);
      model.endInsertRows();
      i = end;
    }
    settled();
    return false;
  }
};

}  // namespace nimbrel::ui
