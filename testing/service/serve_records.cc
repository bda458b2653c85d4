// Row traffic: streamed pulls of tasks and files, and the JSON writes
// (task upserts and file updates).
#include "service_impl.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "records.h"

namespace nimbrel::testservice {

// Streams rows out and takes JSON writes in. A pull fixes its start time and a watermark, then
// hands a PullState to a content provider, and PullStep sends one batch per call until it ends the
// reply. The writes parse the body, turn it into Records and store them under mu, the lock that
// also guards the watermark and the account lookups. Both paths let a set fault answer before the
// token is checked.
void Service::Impl::ServePull(Call& c) {
  if (Intercept(c)) return;
  Who w = Bearer(c);
  if (!w.ok()) return Reply(c, w.status, w.message);
  const bool files = c.ep == Endpoint::kFilesAll || c.ep == Endpoint::kFilesAfter;
  Time after = Time::Epoch();
  if (c.ep == Endpoint::kTasksAfter || c.ep == Endpoint::kFilesAfter) {
    auto t = base::ParseRFC3339(c.req.matches[1].str());
    if (!t) return Reply(c, 400, "invalid timestamp: expected RFC 3339");
    after = *t;
  } else {
    // While no stamp has been handed out, lastStamp holds this same value, so the lower bound and
    // the watermark are equal.
    after = Time{INT64_MIN / 2, 0};  // before every row
  }
  // Reply gets an empty body with its mangle argument left at true, and no row is read for these
  // two faults.
  if (c.fault && (c.fault->mangle == Mangle::kNull || c.fault->mangle == Mangle::kGarbage)) {
    return Reply(c, 200, "", kJSON);
  }
  Time watermark;
  {
    std::lock_guard<std::mutex> l(mu);
    watermark = lastStamp;
  }
  // The provider runs after this function has returned, so the state is shared and the lambda
  // captures st, not c.
  auto st = std::make_shared<PullState>(PullState{w.uid, files, after, watermark, 0, false, "",
                                                   Shaper(this, c.seq, c.fault), {}});
  c.res.status = 200;
  c.res.set_chunked_content_provider(kJSON, [this, st](size_t, httplib::DataSink& sink) {
    return PullStep(*st, sink);
  });
}

// One step of a streamed pull: the next batch of rows, shaped by the fault.
bool Service::Impl::PullStep(PullState& s, httplib::DataSink& sink) {
  if (stopping_) return false;
  const Fault& f = s.shaper.f;
  // A cut counts as a failure here, so the caller ends the reply without closing it.
  auto flush = [&]() -> bool {
    if (s.pending.empty()) return true;
    Sent r = s.shaper.Write(sink, s.pending);
    s.pending.clear();
    return r == Sent::kOk;
  };
  // Pending bytes go out either way. Without sink.done() the chunked body has no end, which a
  // client sees as a broken connection and not as a short reply.
  auto finish = [&](bool clean) -> bool {
    if (!flush() || !clean) return false;
    sink.done();
    return true;
  };
  std::vector<std::string> rows;
  // The first step collects the whole pull and later steps take from it: 600 rows go out as 256,
  // 256 and 88, and a fourth, empty batch closes the array.
  if (f.newestFirst) {
    if (!s.opened) {
      // Oldest first, so that the newest is taken from the end first.
      while (NextRows(s.uid, s.files, s.watermark, &s.last, 256, kChunk, &rows) && !rows.empty()) {
        for (std::string& row : rows) s.newestFirst.push_back(std::move(row));
        rows.clear();
      }
    }
    while (!s.newestFirst.empty() && rows.size() < 256) {
      rows.push_back(std::move(s.newestFirst.back()));
      s.newestFirst.pop_back();
    }
  } else {
    // s.last moves on with each batch, so the next step continues where this one stopped.
    NextRows(s.uid, s.files, s.watermark, &s.last, 256, kChunk, &rows);
  }
  // Rows are reversed within a batch, not across the pull: batches 1 2 3 and 4 5 6 go out as 3 2 1
  // 6 5 4.
  if (f.outOfOrder) std::reverse(rows.begin(), rows.end());
  if (!s.opened) {
    s.opened = true;
    // A pull with no rows is answered with null, not with an empty array.
    if (rows.empty()) {
      s.pending = "null";
      return finish(true);
    }
    s.pending = "[";
  }
  for (const std::string& row : rows) {
    // The second row is cut in half and the reply still ends properly, so the damage is in the
    // JSON and not in the transfer.
    if (f.mangle == Mangle::kTruncated && s.elements == 1) {
      s.pending += ',';
      s.pending.append(row, 0, row.size() / 2);
      return finish(true);
    }
    if (s.elements > 0) s.pending += ',';
    s.pending += row;
    ++s.elements;
    // The count runs across batches and is at least 1 here, so a setting of 0 never matches. With
    // 3, the client gets three rows and no closing bracket.
    if (f.cutAfterElements == s.elements) return finish(f.endCleanly);
    if (f.stallAfterElements == s.elements) {
      // Rows are flushed before the stall, so the client holds them while the reply hangs.
      if (!flush() || !Stall()) return false;
    }
  }
  // An empty batch after the opening one means the end. A truncated pull of a single row gets here
  // too and goes without its bracket.
  if (rows.empty()) {
    if (f.mangle != Mangle::kTruncated) s.pending += ']';
    return finish(true);
  }
  return flush();
}

// The body is read before a fault may answer, but a failed read is reported after it. The order of
// refusals is fault, body, token, JSON.
void Service::Impl::ServeJSONWrite(Call& c) {
  std::string body;
  int status = 0;
  bool ok = ReadBody(c, kMaxJSONBody, &body, &status);
  if (Intercept(c)) return;
  if (!ok) return Reply(c, status, status == 413 ? "request body too large" : "cannot read the request body");
  Who w = Bearer(c);
  if (!w.ok()) return Reply(c, w.status, w.message);
  nlohmann::json in = nlohmann::json::parse(body, nullptr, false);
  if (in.is_discarded()) return Reply(c, 400, "invalid JSON");

  if (c.ep == Endpoint::kTasksUpsert) {
    if (!in.is_array()) return Reply(c, 400, "invalid JSON: expected an array of tasks");
    std::string out = "[";
    std::lock_guard<std::mutex> l(mu);
    // The account may have been deleted since Bearer checked the token, so it is looked up again
    // under the lock.
    Account* a = ByUidLocked(w.uid);
    if (a == nullptr) return Reply(c, 401, "session has ended");
    bool first = true;
    for (const auto& el : in) {
      std::string id;
      if (el.is_object()) {
        auto it = el.find("id");
        // The id is taken before the record is checked, so that the answer for a bad task can
        // still name it.
        if (it != el.end() && it->is_string()) id = it->get<std::string>();
      }
      std::string err;
      auto r = ReadRecord(RecordType::kTask, el);
      if (!r) {
        err = r.error().text();
      } else if ((*r)[kTaskID].text.empty()) {
        err = "missing id";
      } else {
        id = (*r)[kTaskID].text;
        StoreTaskLocked(*a, std::move(*r));
      }
      if (!first) out += ',';
      first = false;
      out += "{\"id\":";
      base::AppendJSONString(out, id);
      // Each task gets its own status inside a 200 reply, such as
      // {"id":"","status":400,"error":"missing id"}. A bad task does not undo the ones stored
      // before it.
      out += err.empty() ? ",\"status\":200" : ",\"status\":400,\"error\":";
      if (!err.empty()) base::AppendJSONString(out, err);
      out += '}';
    }
    out += ']';
    return ReplyJSON(c, 200, std::move(out));
  }

  const RecordType type = c.ep == Endpoint::kTaskUpsert ? RecordType::kTask : RecordType::kFile;
  auto r = ReadRecord(type, in);
  if (!r) return Reply(c, 400, r.error().text());
  if ((*r)[0].text.empty()) return Reply(c, 400, "missing id");
  std::string json;
  {
    std::lock_guard<std::mutex> l(mu);
    Account* a = ByUidLocked(w.uid);
    if (a == nullptr) return Reply(c, 401, "session has ended");
    if (type == RecordType::kTask) {
      json = StoreTaskLocked(*a, std::move(*r));
    } else {
      auto it = a->files.find((*r)[kFileID].text);
      if (it == a->files.end()) return Reply(c, 404, "file not found");
      // The update is merged into a copy, and the row changes when StoreFileLocked takes it. An
      // update carries no bytes, hence the empty blob.
      Record stored = it->second.rec;
      MergeFileUpdate(stored, *r);
      json = StoreFileLocked(*a, std::move(stored), "", nullptr);
    }
  }
  return ReplyJSON(c, 200, std::move(json));
}

}  // namespace nimbrel::testservice
