#include "client/core_link.h"

#include <pthread.h>

#include <cstring>
#include <string_view>
#include <thread>

#include "nimbrel/core.h"
#include "records/json.h"
#include "request_pool.h"

namespace nimbrel::ui {

namespace {

constexpr std::string_view kPayloadPrefix = "{\"p\":";
constexpr std::string_view kRefusedPrefix = "ruvel: worker refused the request: ";

// The failure object of a reply: two optional texts; anything else makes it
// unreadable.
struct Failure {
  QString message;
  std::optional<QString> code;
};

std::optional<Failure> readFailure(const QByteArray& bytes) {
  std::optional<Json> j = parseJson(bytes, nullptr);
  if (!j || !j->is_object()) return std::nullopt;
  Failure f;
  for (const char* key : {"e", "c"}) {
    const Json* v = json::find(*j, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    QString text = json::qstr(v->get_ref<const std::string&>());
    if (key[0] == 'e') {
      f.message = text;
    } else {
      f.code = text;
    }
  }
  return f;
}

}  // namespace

CoreLink::CoreLink() = default;
CoreLink::~CoreLink() = default;

RequestPool* CoreLink::requestPool() {
  // Never deleted: see the header.
  static RequestPool* pool = new RequestPool(kMaxRequests, "nimbrel.core");
  return pool;
}

Bridge::Reply CoreLink::take(char* text) {
  if (text == nullptr) return CoreError::failed(QStringLiteral("no reply"));
  const std::string_view reply(text);
  if (reply == "{}") {
    RuvelFree(text);
    return QByteArray();
  }
  if (reply.starts_with(kPayloadPrefix) && reply.ends_with('}')) {
    // The payload is copied once, straight out of the core's text: a reply
    // of megabytes (a list of long names) is not held twice on its way.
    QByteArray payload(text + kPayloadPrefix.size(),
                       static_cast<qsizetype>(reply.size() - kPayloadPrefix.size() - 1));
    RuvelFree(text);
    return payload;
  }
  const QByteArray bytes(reply.data(), static_cast<qsizetype>(reply.size()));
  RuvelFree(text);
  std::optional<Failure> f = readFailure(bytes);
  QString message = f ? f->message : QString();
  message.remove(QString::fromLatin1(kRefusedPrefix.data(), static_cast<qsizetype>(kRefusedPrefix.size())));
  if (f && f->code == QStringLiteral("not_running")) return CoreError::notRunning();
  if (f && f->code == QStringLiteral("refused")) return CoreError::refused(message);
  if (!message.isEmpty()) return CoreError::refused(message);
  return CoreError::failed(QStringLiteral("unreadable reply"));
}

Expected<void> CoreLink::start() {
  Reply r = take(RuvelStart("", nullptr));
  if (!r) return r.error();
  return {};
}

void CoreLink::call(const QByteArray& name, const QByteArray& body, Completion done) {
  // Each request holds its own copies of name and body (QByteArray keeps
  // them NUL-terminated) for as long as its RuvelCall runs. The body goes as
  // text: bad UTF-8 sequences replaced and a leading byte order mark
  // dropped. Bodies that need neither (every body Core builds) are copied
  // as they are, without the trip through UTF-16.
  static constexpr QByteArrayView kBom("\xEF\xBB\xBF");
  QByteArray text = QByteArrayView(body).isValidUtf8() && !body.startsWith(kBom)
                        ? QByteArray(body.constData(), body.size())
                        : QString::fromUtf8(body).toUtf8();
  requestPool()->submit([name, body = std::move(text), done = std::move(done)] {
    done(take(RuvelCall(name.constData(), body.constData())));
  });
}

Bridge::Stop CoreLink::startEvents(StateSink sink) {
  // The flag is read before each wait. A wait in progress is not
  // interrupted: after Stop the thread stays in RuvelWaitForEvent until the
  // next event, drops it, and ends.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::thread([stopped, sink = std::move(sink)] {
    pthread_setname_np(pthread_self(), "nimbrel.core.ev");
    while (!stopped->load()) {
      Reply r = take(RuvelWaitForEvent());
      if (!r || r.value().isEmpty() || stopped->load()) continue;
      sink(r.value());
    }
  }).detach();
  return [stopped] { stopped->store(true); };
}

}  // namespace nimbrel::ui
