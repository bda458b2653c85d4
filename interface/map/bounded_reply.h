// A network reply read within bounds, for the map's readers of outside
// servers (tiles, place search): the body is kept up to a byte cap (a
// declared Content-Length above it ends the transfer at once), the network
// thread reads at most kReadAheadBytes ahead of the main thread (a busy main
// thread never lets it pile up more), and the whole transfer has a deadline
// besides the request's own idle time-out (a server that trickles a byte
// every few seconds).
//
// Redirects are followed here, not by the network layer, so that every
// bound holds on each reply of the way (a redirect's own body included) and
// the deadline on the whole way: at most kMaxRedirects of them, to http or
// https only and never from https down to http. Main thread.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkRequest;

namespace nimbrel::ui {

inline constexpr qint64 kReadAheadBytes = 64 * 1024;
inline constexpr int kMaxRedirects = 5;

// Sends request (a GET) through network and reads its reply. done runs
// once, at the end: with the whole body, or with nothing when the transfer
// failed or was cut; cut then says why it was cut ("a <what> of N bytes",
// "no whole <what> within N ms", "more than 5 redirects", "a redirect to
// <address>"), empty for a failure of the transfer itself.
void readBounded(QNetworkAccessManager* network, const QNetworkRequest& request, qint64 maxBytes, int deadlineMs,
                 const QString& what, std::function<void(std::optional<QByteArray> body, const QString& cut)> done);

}  // namespace nimbrel::ui
