// ui.action.flag: on the 100,000-task fixture, from flagging the selected
// task (what the Task menu's "Flag" does) to the first frame that paints the
// flag, beside ui.call.p50 (one typed request through the client, measured
// here in the same run). The painted flag is a small item that follows the
// window model's loaded records, as the views of the selection do.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QQuickPaintedItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QUndoStack>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app_start.h"
#include "benchkit.h"
#include "client/core.h"
#include "environment/app_environment.h"
#include "windowmodel/window_model.h"

namespace {

namespace ui = nimbrel::ui;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::SampleMicros;

const int kSamples = nimbrel::bench::Pick(60, 1);

bool spin(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

// Paints the flag of the window model's first loaded record.
class FlagItem : public QQuickPaintedItem {
 public:
  explicit FlagItem(ui::WindowModel* model) : model_(model) {
    setSize(QSizeF(32, 32));
    connect(model_, &ui::WindowModel::selectedTasksChanged, this, [this] { update(); });
  }
  void paint(QPainter* p) override {
    flagged_ = !model_->selectedTasks().isEmpty() && model_->selectedTasks().first().flagged;
    p->fillRect(boundingRect(), flagged_ ? QColor(230, 126, 34) : QColor(200, 200, 200));
    painted_ = true;
  }
  bool flagged_ = false;
  bool painted_ = false;

 private:
  ui::WindowModel* model_;
};

}  // namespace

int main(int argc, char** argv) {
  nimbrel::bench::UseOffscreenQuick();
  QGuiApplication app(argc, argv);
  const std::unique_ptr<ui::AppEnvironment> env =
      nimbrel::bench::StartOnFixture(nimbrel::bench::FixtureHome("ui-flag"));
  ui::Core* core = env->core();

  // Tasks of the fixture to flag and unflag.
  ui::TaskQuery q;
  q.list = ui::ListSpec{"all", std::nullopt, std::nullopt, std::nullopt};
  q.view = QStringLiteral("open");
  q.limit = kSamples;
  QStringList ids;
  bool listed = false;
  core->listTasks(q, nullptr, [&](auto r) {
    if (r && r.value()) {
      for (const ui::TaskItem& t : r.value()->tasks) ids << t.id;
    }
    listed = true;
  });
  spin([&] { return listed; }, 30000);
  if (ids.size() < kSamples) {
    std::fprintf(stderr, "the fixture has too few tasks\n");
    return 1;
  }

  ui::WindowModel model(env.get());
  QUndoStack undo;
  model.setUndoManager(&undo);
  QQuickWindow window;
  window.resize(200, 200);
  auto* flag = new FlagItem(&model);
  flag->setParentItem(window.contentItem());
  window.show();
  bool swapped = false;
  QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] { swapped = true; }, Qt::DirectConnection);
  spin([&] { return swapped; }, 5000);

  std::vector<double> clickToPaint;
  for (int i = 0; i < kSamples; ++i) {
    model.setSelectionList({ids[i]});
    bool loaded = false;
    model.refreshSelectedTasks([&] { loaded = true; });
    spin([&] { return loaded; }, 5000);
    swapped = false;
    spin([&] { return swapped; }, 1000);  // the loaded record is on screen
    const bool want = !model.selectedTasks().first().flagged;
    QElapsedTimer t;
    t.start();
    swapped = false;
    model.toggleFlagged(model.selectedTasks());
    if (!spin([&] { return swapped && flag->flagged_ == want; }, 5000)) {
      std::fprintf(stderr, "the flag was not painted\n");
      return 1;
    }
    clickToPaint.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }

  // The anchor: one typed request through the client, as ui.call.p50.
  auto typed = [&] {
    bool done = false;
    core->call<ui::CoreAction>(
        QStringLiteral("tasks.setFlagged"), [] { return ui::Json::parse(R"({"ids":[],"value":true})"); }, nullptr,
        [&](ui::Expected<ui::CoreAction>) { done = true; });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  };
  for (int i = 0; i < nimbrel::bench::Pick(200, 0); ++i) typed();
  std::vector<double> call = SampleMicros(nimbrel::bench::Pick(2000, 1), typed);

  std::printf("ui.action.flag p95: %.2f ms\n", Percentile(clickToPaint, 95));
  Record({"ui.action.flag", "ms", Percentile(clickToPaint, 50), "ui.call.p50 (same run)", Percentile(call, 50) / 1000});
  std::fflush(nullptr);
  std::quick_exit(0);
}
