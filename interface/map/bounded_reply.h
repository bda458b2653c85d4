// A network reply read within bounds, for the map's readers of outside
// servers (tiles, place search): the body is kept up to a byte cap (a
// declared Content-Length above it ends the transfer at once), the network
// thread reads at most kReadAheadBytes ahead of the main thread (a busy main
// thread never lets it pile up more), and the whole transfer has a deadline
// besides the request's own idle time-out (a server that trickles a byte
// every few seconds). Main thread.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class QNetworkReply;

namespace nimbrel::ui {

inline constexpr qint64 kReadAheadBytes = 64 * 1024;

// Reads reply (just sent) and deletes it once it has finished. done runs
// once, at the end: with the whole body, or with nothing when the transfer
// failed or was cut; cut then says why it was cut ("a <what> of N bytes",
// "no whole <what> within N ms"), empty for a failure of the transfer itself.
void readBounded(QNetworkReply* reply, qint64 maxBytes, int deadlineMs, const QString& what,
                 std::function<void(std::optional<QByteArray> body, const QString& cut)> done);

}  // namespace nimbrel::ui
