// ExportJob: one export of the account's data, from asking the core for the
// service's link ("export.url") to the ZIP saved where the user chose and
// shown in the file manager.
//
// The ZIP is downloaded with a plain GET (no credentials of the app's own;
// http and https only) into a temporary file beside the destination, which
// replaces the destination in one rename once the whole answer has come with
// status 200. Any other status, a failed transfer or a file that cannot be
// written ends the job with its reason, and whatever was at the destination
// before is left as it was.
//
// The job outlives the sheet that started it (closing the sheet loses only
// its texts): it is parented to something app-wide and deletes itself once
// finished. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QSaveFile;

namespace nimbrel::ui {

class Core;

class ExportJob : public QObject {
  Q_OBJECT
 public:
  using Reveal = std::function<void(const QString& path)>;
  // A transfer that stays silent this long fails.
  static constexpr int kStallTimeoutMs = 60'000;

  ExportJob(Core* core, QString destination, Reveal reveal, QObject* parent);
  ~ExportJob() override;

  void start();

 signals:
  // "Downloading…", "Saved to <name>.", "Export failed: <why>".
  void stateChanged(const QString& text);
  // The job is over (saved or failed); it deletes itself afterwards.
  void finished();

 private:
  void download(const QUrl& url);
  void onReadyRead();
  void onFinished();
  bool checkStatus();
  void fail(const QString& why);
  void succeed();
  void end();

  QPointer<Core> core_;
  QString destination_;
  Reveal reveal_;
  QNetworkAccessManager* network_ = nullptr;
  QNetworkReply* reply_ = nullptr;
  std::unique_ptr<QSaveFile> file_;
  bool over_ = false;
};

}  // namespace nimbrel::ui
