// How the service answers and reads: replies shaped by the call's fault,
// file bodies, and request bodies read raw (whole, multipart or form).
#include "service_impl.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "multipart.h"

namespace nimbrel::testservice {

namespace {

const char* const kGarbagePage =
    "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>";

}  // namespace

// Replies with a body; `mangle` applies the call's fault to it.
void Service::Impl::Reply(Call& c, int status, std::string body, std::string type, bool mangle) {
  // Only a 200 is lost; any other status goes on to the mangling below.
  if (mangle && c.fault && c.fault->loseReply && status == 200) {
    // The work is done; the client never hears of it.
    CutConnection();
    c.res.status = status;
    return;
  }
  if (mangle && c.fault) {
    switch (c.fault->mangle) {
      case Mangle::kNone:
        break;
      // The page speaks of a 502 but goes out with status 200, so a client that looks only at the
      // status meets HTML where it expects data.
      case Mangle::kGarbage:
        status = 200;
        body = kGarbagePage;
        type = "text/html; charset=utf-8";
        break;
      case Mangle::kTruncated:
        // Halves with integer division, so 7 bytes become 3. The announced length is that of the
        // shortened body: the HTTP reply is complete and only its content is broken.
        body.resize(body.size() / 2);
        break;
      case Mangle::kNull:
        status = 200;
        body = "null";
        type = kJSON;
        break;
      case Mangle::kNoTokenMarker:
        // Each search starts again from the front until no marker is left. This ends only if the
        // replacement cannot form the marker again.
        for (size_t p; (p = body.find(kMarker)) != std::string::npos;) body.replace(p, kMarker.size(), ".");
        break;
    }
  }
  c.res.status = status;
  const Fault* f = c.fault ? &*c.fault : nullptr;
  // For the cut and the stall a negative value means none, while 0 is a real position before the
  // first byte.
  bool shaped = f != nullptr && (f->cutAfterBytes >= 0 || f->stallAfterBytes >= 0 || f->drip.count() > 0 ||
                                 f->chunkMax > 0);
  if (!shaped || body.empty()) {
    // A cut at 0 counts as shaped, so this point is reached with it only when the body is empty.
    // One byte is announced and never sent, which the client sees as a broken reply.
    if (f != nullptr && f->cutAfterBytes == 0) {
      // Nothing to cut inside: end the connection right after the headers.
      c.res.set_content_provider(1, type, [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    c.res.set_content(std::move(body), type);
    return;
  }
  // The library calls the provider after Reply has returned, so the text and the shaper's state
  // are shared with the lambda instead of living on this stack.
  auto shaper = std::make_shared<Shaper>(this, c.seq, c.fault);
  auto text = std::make_shared<std::string>(std::move(body));
  c.res.set_content_provider(text->size(), type,
                             [shaper, text](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= text->size()) return true;
                               // Offers everything from offset on; if less was written, the
                               // library calls again with a later offset.
                               return shaper->Write(sink, std::string_view(*text).substr(offset)) == Sent::kOk;
                             });
}

// The fault's delay and hold, then its fixed reply; true when the fault
// answered.
bool Service::Impl::Intercept(Call& c) {
  // False means the handler should go on with its normal work, possibly after a delay or a hold
  // that was released.
  if (!c.fault) return false;
  if (c.fault->delay.count() > 0) Pause(c.fault->delay);
  // A false result from Stall means the wait ended because the service is stopping, so the request
  // is answered instead of processed.
  if (c.fault->hold && !Stall()) {
    Reply(c, 503, "the service is stopping");
    return true;
  }
  // Status 0 stands for "no fixed reply".
  if (c.fault->status == 0) return false;
  if (!c.fault->location.empty()) c.res.set_header("Location", c.fault->location);
  std::string body = c.fault->body;
  if (c.fault->echoRequest) {
    body += "\n" + c.req.method + " " + c.req.target + "\n";
    std::string rest;
    {
      // The lock covers only the copying and is released before Reply. The body comes from the
      // log, so it may be shortened, or missing when the log did not keep it.
      std::lock_guard<std::mutex> l(mu);
      if (RequestRecord* r = EntryLocked(c.seq)) {
        for (const auto& [name, value] : r->form) body += name + "=" + value + "\n";
        rest = r->body;
      }
    }
    for (const auto& [name, value] : c.req.headers) body += name + ": " + value + "\n";
    body += rest;
  }
  // Passing false keeps the fixed body from being mangled or lost; cuts, stalls and dripping still
  // apply.
  Reply(c, c.fault->status, std::move(body), c.fault->contentType, false);
  return true;
}

// The waiting half of Intercept. It sends no reply and ignores how the hold ended, so the caller
// always carries on.
void Service::Impl::DelayOnly(Call& c) {
  if (c.fault && c.fault->delay.count() > 0) Pause(c.fault->delay);
  if (c.fault && c.fault->hold) Stall();
}

// Serves bytes of a file on disk as the reply body.
void Service::Impl::ReplyFile(Call& c, int fd, int64_t size, const std::string& type) {
  c.res.status = 200;
  // Shared with the provider below, because the descriptor and the shaper must outlast this call.
  auto st = std::make_shared<FileState>(fd, Shaper(this, c.seq, c.fault));
  if (size == 0) {
    c.res.set_content("", type);
    return;
  }
  c.res.set_content_provider(static_cast<size_t>(size), type,
                             [st](size_t offset, size_t length, httplib::DataSink& sink) {
                               static thread_local std::string buf;
                               // Reads at most 64 KiB a call into a buffer each thread reuses.
                               // Unshaped, a file of 150000 bytes goes out as 65536, 65536 and
                               // 18928.
                               buf.resize(std::min<size_t>(length, 64 * 1024));
                               ssize_t n = ::pread(st->fd, buf.data(), buf.size(), static_cast<off_t>(offset));
                               // Zero means the file is shorter than the announced size. The
                               // length can no longer be met, so the transfer is aborted.
                               if (n <= 0) return false;
                               return st->shaper.Write(sink, std::string_view(buf.data(), static_cast<size_t>(n))) ==
                                      Sent::kOk;
                             });
}

// Reads a whole non-multipart body (logged); false when it could not be
// read or exceeds limit (then *status says which).
bool Service::Impl::ReadBody(Call& c, size_t limit, std::string* body, int* status) {
  int64_t total = 0;
  bool tooLarge = false;
  bool cut = false;
  const int64_t cutAt = c.fault ? c.fault->cutRequestAfterBytes : -1;
  bool ok = ReadRaw(c.req, *c.reader, [&](const char* d, size_t n) {
    // The piece that reaches the limit is dropped whole: with a cut at 100 and pieces of 60, the
    // second would make 120, so the read ends with total at 60.
    if (cutAt >= 0 && total + static_cast<int64_t>(n) >= cutAt) {
      cut = true;
      CutConnection();
      return false;
    }
    total += static_cast<int64_t>(n);
    // Once over the limit the body stops growing, but reading continues, so the logged total stays
    // true. The flag stays set, or a later small piece would be appended after a gap.
    if (body->size() + n > limit) tooLarge = true;
    if (!tooLarge) body->append(d, n);
    return true;
  });
  {
    std::lock_guard<std::mutex> l(mu);
    if (RequestRecord* r = EntryLocked(c.seq)) {
      r->bodyBytes = total;
      size_t keep = std::min(body->size(), kLoggedBody);
      // The logged bodies share one budget. When it is used up, the entry still gets its byte
      // count but no text.
      if (loggedBodies + keep <= kLoggedBodies) {
        r->body = body->substr(0, keep);
        loggedBodies += keep;
      }
    }
  }
  // A cut counts as a failed read, so it gives 400 even when the body was also too large.
  ok = ok && !cut;
  *status = !ok ? 400 : tooLarge ? 413 : 0;
  return ok && !tooLarge;
}

// Reads a multipart body part by part, logging fields and part headers;
// file parts go to sink (or are dropped when it is null).
Service::Impl::Upload Service::Impl::ReadMultipart(Call& c, FileSink* sink) {
  // The raw bytes pass through ReadRaw into a MultipartReader, whose handlers collect fields and
  // forward files. Without a usable boundary there is no reader, yet the body is still read and
  // counted. The handlers refer to locals here, so the reader must not outlive the call.
  Upload u;
  std::optional<std::string> boundary = MultipartBoundary(c.req.get_header_value("Content-Type"));
  PartRecord cur;
  bool toSink = false;
  bool fieldTooLarge = false;
  std::optional<MultipartReader> mr;
  if (boundary) {
    MultipartReader::Handlers h;
    h.part = [&](const HeaderList& headers) {
      cur = PartRecord{};
      cur.headers = headers;
      for (const auto& [k, v] : headers) {
        if (!IEquals(k, "Content-Disposition")) continue;
        for (const auto& [pk, pv] : HeaderParams(v)) {
          if (pk == "name") cur.name = pv;
          if (pk == "filename") {
            cur.filename = pv;
            cur.hasFilename = true;
          }
        }
      }
      // A filename parameter, even an empty one, is what makes a part a file.
      toSink = cur.hasFilename && sink != nullptr;
      // The sink sees only the fields that came before the file, so the order of parts in the
      // request matters.
      if (toSink) sink->Start(cur, u.form);
      return true;
    };
    h.data = [&](std::string_view d) {
      cur.bytes += static_cast<int64_t>(d.size());
      if (toSink) {
        sink->Data(d);
      } else if (!cur.hasFilename) {
        // A piece that does not fit is skipped and the upload marked bad, but true is still
        // returned so that later parts are read and logged.
        if (cur.value.size() + d.size() > kLoggedField) {
          fieldTooLarge = true;
        } else {
          cur.value.append(d);
        }
      }
      return true;
    };
    h.end = [&] {
      if (toSink) sink->End();
      if (!cur.hasFilename) u.form.emplace_back(cur.name, cur.value);
      LogUpdate(c.seq, [&](RequestRecord& r) {
        if (!cur.hasFilename) r.form.emplace_back(cur.name, cur.value);
        r.parts.push_back(cur);
      });
      return true;
    };
    mr.emplace(*boundary, std::move(h));
  }
  int64_t total = 0;
  int64_t cutAt = c.fault ? c.fault->cutRequestAfterBytes : -1;
  bool parseFailed = false;
  bool cut = false;
  bool ok = ReadRaw(c.req, *c.reader, [&](const char* d, size_t n) {
    if (cutAt >= 0 && total + static_cast<int64_t>(n) >= cutAt) {
      // Unlike ReadBody, this feeds the parser right up to the cut: with a cut at 100 and 60 bytes
      // already read, 40 more are parsed.
      if (mr && !parseFailed) mr->Feed(std::string_view(d, static_cast<size_t>(cutAt - total)));
      total = cutAt;
      cut = true;
      CutConnection();
      return false;
    }
    total += static_cast<int64_t>(n);
    // After a parse error the rest is still read and counted but no longer parsed.
    if (mr && !parseFailed && !mr->Feed(std::string_view(d, n))) parseFailed = true;
    return true;
  });
  LogUpdate(c.seq, [&](RequestRecord& r) { r.bodyBytes = total; });
  // Tells whether the bytes arrived, while wellFormed tells whether they made sense; callers need
  // both.
  u.read = ok && !cut;
  // Checked first because mr is empty without a boundary, and the branches below use it.
  if (!boundary) {
    u.error = "expected a multipart/form-data body";
  } else if (parseFailed) {
    u.error = mr->error();
  } else if (!mr->Finished()) {
    u.error = "malformed multipart body: the closing boundary is missing";
  } else if (fieldTooLarge) {
    u.error = "form field too large";
  } else {
    u.wellFormed = true;
  }
  return u;
}

// Reads an auth post's form: multipart or url-encoded.
bool Service::Impl::ReadForm(Call& c, std::vector<std::pair<std::string, std::string>>* form, int* status,
                             std::string* error) {
  if (MultipartBoundary(c.req.get_header_value("Content-Type"))) {
    // With no sink, file parts are dropped. The status is set to 400 even on success, so it has
    // meaning only when false is returned.
    Upload u = ReadMultipart(c, nullptr);
    *form = std::move(u.form);
    *status = 400;
    *error = u.error;
    return u.read && u.wellFormed;
  }
  std::string body;
  if (!ReadBody(c, kMaxFormBody, &body, status)) {
    *error = *status == 413 ? "request body too large" : "cannot read the request body";
    return false;
  }
  *form = ParseURLEncoded(body);
  // A multipart form is logged part by part as it is read; a url-encoded one is known only now, so
  // it is logged in one go.
  LogUpdate(c.seq, [&](RequestRecord& r) { r.form = *form; });
  return true;
}

}  // namespace nimbrel::testservice
