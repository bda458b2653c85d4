// The stand-in's own behaviour, driven over real HTTP on 127.0.0.1 with a
// plain httplib client (not the core's service client).
#include "testservice/testservice.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "base/clock.h"
#include "base/file.h"
#include "base/time.h"
#include "crypto.h"
#include "multipart.h"
#include "zip.h"

namespace nimbrel::testservice {
namespace {

using namespace std::chrono_literals;
using base::Time;
using nlohmann::json;

constexpr auto kWait = 10s;  // watchdog for waits; never a measured time

// Decodes the URL-safe alphabet after mapping '-' and '_' back to '+' and '/'. A character outside
// the alphabet makes the whole result empty, which the JSON parse in TokenPayload then turns into
// a discarded value.
std::string FromBase64URL(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out;
  // bits counts how many bits wait beyond a full byte, offset by -8. For "TWFu" it goes -2, 4
  // (emit 'M', down to -4), 2 (emit 'a', down to -6), 0 (emit 'n', down to -8), giving "Man".
  int val = 0, bits = -8;
  for (char c : s) {
    if (c == '=') break;
    const char* p = strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", c);
    if (p == nullptr) return "";
    val = (val << 6) | static_cast<int>(p - "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// The JSON payload of a token's web-token part, as the client reads it.
json TokenPayload(const std::string& token) {
  // When the marker is missing, find returns npos and the whole string is taken as the web token.
  std::string jwt = token.substr(0, token.find("_token_"));
  // If there is no first dot, a + 1 wraps to 0 and the second search finds nothing either, so the
  // check below still holds.
  size_t a = jwt.find('.'), b = jwt.find('.', a + 1);
  // Exactly two dots are accepted. Anything else gives a JSON null, so a caller must test
  // is_object() before reading claims.
  if (a == std::string::npos || b == std::string::npos || jwt.find('.', b + 1) != std::string::npos) return nullptr;
  // The last argument turns exceptions off: bad JSON comes back as a discarded value instead of
  // ending the test with a throw.
  return json::parse(FromBase64URL(jwt.substr(a + 1, b - a - 1)), nullptr, false);
}

// Parses a record's updatedAt so that rows are compared as times, not as text. A stamp that does
// not parse is reported as a failure and yields a default Time, because a helper with a return
// value cannot use ASSERT. A record without the key makes at() throw.
Time Stamp(const json& record) {
  auto t = base::ParseRFC3339(record.at("updatedAt").get<std::string>());
  EXPECT_TRUE(t.ok());
  return t.value_or(Time{});
}

// Gives each test its own running service, a hand-driven clock and one client. Time-based rules
// are tested by moving clock_, so no test has to sleep for a token or a code to expire.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.clock = &clock_;
    svc_ = std::make_unique<Service>(o);
    // Start's result is true in a condition when starting failed, hence ASSERT_FALSE. The client
    // can be built only afterwards, because it needs the port the service got.
    ASSERT_FALSE(svc_->Start());
    cli_ = MakeClient();
  }
  // GoogleTest runs this even when SetUp failed half way. cli_ may then still be null, which
  // reset() accepts, while svc_ was already created before Start could fail.
  void TearDown() override {
    cli_.reset();
    svc_->Stop();
  }

  // Builds a fresh client for the current port. Tests that send from a second thread make their
  // own here instead of sharing cli_ with the main thread.
  std::unique_ptr<httplib::Client> MakeClient() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", svc_->Port());
    // Ten seconds each for connecting, reading and writing, so that a service that hangs turns
    // into an error result instead of a test run that never ends.
    c->set_connection_timeout(10);
    c->set_read_timeout(10);
    c->set_write_timeout(10);
    // Bodies stay exactly as they came over the wire, which the byte and prefix comparisons depend
    // on.
    c->set_decompress(false);
    return c;
  }

  static std::string P(const std::string& path) { return "/api/v1/" + path; }
  static httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // Posts the fields as multipart/form-data in the order given. The empty filename and content
  // type make httplib write each item as a plain field and not as a file.
  httplib::Result Form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    httplib::MultipartFormDataItems items;
    for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
    return cli_->Post(P(path), items);
  }
  // The result is empty when no reply came at all, and using -> on it is then invalid. Tests that
  // expect a broken connection must check the result itself first.
  httplib::Result Get(const std::string& path, const std::string& token) {
    return cli_->Get(P(path), Bearer(token));
  }
  httplib::Result PostJSON(const std::string& path, const std::string& token, const std::string& body) {
    return cli_->Post(P(path), Bearer(token), body, "application/json");
  }

  // Signs in through the e-mailed code.
  std::string Login(const std::string& email) {
    // No mail is read: the service hands out the code it last made for the address, and that code
    // is then traded for a session token. The checks are EXPECT because ASSERT needs a void
    // function; value_or and the final test keep a failed step from dereferencing nothing.
    auto r = Form("auth/requestemail", {{"email", email}});
    EXPECT_TRUE(r && r->status == 200);
    auto code = svc_->LastCode(email);
    EXPECT_TRUE(code.has_value());
    auto t = Form("auth/requesttoken", {{"token", code.value_or("")}, {"email", email}});
    EXPECT_TRUE(t && t->status == 200);
    return t ? t->body : "";
  }

  // A multipart upload written the way the service client writes file/add:
  // three fields, then the file part, streamed chunked in random pieces.
  httplib::Result AddFile(const std::string& token, const std::string& fid, const std::string& taskID,
                          const std::string& name, const std::string& content, uint64_t seed = 7) {
    // The boundary is fixed, not random, so that a test can put the beginning of this very
    // delimiter into its file content and check that it passes through.
    const std::string boundary = "9f1c0ffee5d1b2a3c4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a7b8c9";
    std::string body;
    // Appends one field part. The value goes into the part body unescaped, so a name with quotes
    // needs no special handling here.
    auto field = [&](const std::string& k, const std::string& v) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    };
    field("fid", fid);
    field("taskid", taskID);
    field("name", name);
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a'b.jpg\"\r\n" +
            "Content-Type: image/jpeg\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
    // The body and the generator are shared pointers because httplib keeps the callback in a
    // std::function, which needs a copyable callable. All copies then use the same bytes and
    // advance the same random sequence.
    auto shared = std::make_shared<std::string>(std::move(body));
    auto rng = std::make_shared<std::mt19937_64>(seed);
    // This overload takes no length, so httplib sends the request with chunked transfer encoding.
    return cli_->Post(
        P("file/add"), Bearer(token),
        [shared, rng](size_t offset, httplib::DataSink& sink) {
          // httplib calls back with the count of bytes sent so far. done() writes the end of the
          // chunked body; without it the service would go on waiting for more.
          if (offset >= shared->size()) {
            sink.done();
            return true;
          }
          // Each piece is 1 to 70000 bytes, capped by what is left. The seed fixes the sizes, so a
          // split that breaks the parser breaks it again on the next run.
          size_t n = std::min<size_t>(shared->size() - offset, 1 + (*rng)() % 70000);
          return sink.write(shared->data() + offset, n);
        },
        "multipart/form-data; boundary=" + boundary);
  }

  // Declared first and therefore destroyed last: the service was given a pointer to this clock and
  // must not outlive it.
  base::FakeClock clock_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<httplib::Client> cli_;
};

TEST_F(ServiceTest, CodesAreSixDigitsSingleUseAndExpire) {
  // Spaces and capitals are put in on purpose. The lookup below uses the trimmed lower-case form,
  // so the service has to normalise the address before it files the code.
  auto r = Form("auth/requestemail", {{"email", "  Person@Example.COM "}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto code = svc_->LastCode("person@example.com");
  ASSERT_TRUE(code);
  ASSERT_EQ(code->size(), 6u);
  EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos);

  // Changes only the first digit, so the result has six digits and cannot equal the real code:
  // "412345" becomes "512345", and "912345" becomes "012345".
  std::string wrong = (*code)[0] == '9' ? "0" + code->substr(1) : std::to_string((*code)[0] - '0' + 1) + code->substr(1);
  auto bad = Form("auth/requesttoken", {{"token", wrong}, {"email", "person@example.com"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 401);

  // The right code still works after one wrong try; only the fifth wrong try, tested further down,
  // uses it up.
  auto ok = Form("auth/requesttoken", {{"token", *code}, {"email", "person@example.com"}});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200);
  EXPECT_NE(ok->body.find("_token_"), std::string::npos);
  json payload = TokenPayload(ok->body);
  ASSERT_TRUE(payload.is_object()) << ok->body;
  ASSERT_TRUE(payload["exp"].is_number_integer());
  // The expiry claim is counted from the fake clock: 30 days of 86400 seconds, 2592000 in all. The
  // clock has not moved since the token was issued, so the value must match exactly.
  EXPECT_EQ(payload["exp"].get<int64_t>(), clock_.Now().sec + 30 * 86400);
  EXPECT_EQ(payload["sub"], "person@example.com");
  EXPECT_TRUE(svc_->HasAccount("person@example.com"));

  auto reused = Form("auth/requesttoken", {{"token", *code}, {"email", "person@example.com"}});
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->status, 401);

  // A code expires after ten minutes.
  ASSERT_TRUE(Form("auth/requestemail", {{"email", "person@example.com"}}));
  // The code is copied before the clock moves, so the test does not depend on what LastCode
  // returns for an expired code.
  std::string late = *svc_->LastCode("person@example.com");
  // Exactly ten minutes and not a second more: the limit itself already counts as expired.
  clock_.Advance(10min);
  auto expired = Form("auth/requesttoken", {{"token", late}, {"email", "person@example.com"}});
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 401);

  // Five wrong tries burn a code.
  ASSERT_TRUE(Form("auth/requestemail", {{"email", "person@example.com"}}));
  std::string burnt = *svc_->LastCode("person@example.com");
  // A guess that is sure to be wrong, whatever code the service made.
  std::string other = burnt == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Form("auth/requesttoken", {{"token", other}, {"email", "person@example.com"}})->status, 401);
  // The sixth try carries the right code and is refused all the same, which shows that the tries
  // were counted against the code.
  EXPECT_EQ(Form("auth/requesttoken", {{"token", burnt}, {"email", "person@example.com"}})->status, 401);

  // Bad addresses are refused; url-encoded forms work as well.
  EXPECT_EQ(Form("auth/requestemail", {{"email", "nobody"}})->status, 400);
  // Here %40 has to be decoded to '@' before the address is checked and stored, or the lookup
  // below would find nothing.
  auto plain = cli_->Post(P("auth/requestemail"), "email=x%40example.com", "application/x-www-form-urlencoded");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_TRUE(svc_->LastCode("x@example.com"));
}

TEST_F(ServiceTest, SessionTokensRefreshLogoutExpireAndDeletion) {
  const std::string email = "a@example.com";
  std::string token = Login(email);
  ASSERT_EQ(Get("tasks/get/all", token)->status, 200);

  auto refreshed = Form("auth/refreshtoken", {{"token", token}, {"email", email}});
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(refreshed->status, 200);
  std::string fresh = refreshed->body;
  // The clock has not moved between the two issues, so tokens must differ by more than their time
  // claims.
  EXPECT_NE(fresh, token);
  EXPECT_EQ(Get("tasks/get/all", token)->status, 200) << "the old token stays valid until it expires";
  EXPECT_EQ(Get("tasks/get/all", fresh)->status, 200);

  // A token only works with its own address.
  EXPECT_EQ(Form("auth/refreshtoken", {{"token", token}, {"email", "b@example.com"}})->status, 401);

  // Asked for once with the refreshed and once with the first session token: the answer must be
  // the same, so it belongs to the address and not to the session.
  auto cal1 = Form("auth/get/caltoken", {{"token", fresh}, {"email", email}});
  auto cal2 = Form("auth/get/caltoken", {{"token", token}, {"email", email}});
  ASSERT_TRUE(cal1 && cal2);
  EXPECT_EQ(cal1->status, 200);
  EXPECT_FALSE(cal1->body.empty());
  EXPECT_EQ(cal1->body, cal2->body);

  // Logout ends the one session whose token is sent. The refreshed token of the same address has
  // to go on working, as checked below.
  ASSERT_EQ(Form("auth/logout", {{"token", token}, {"email", email}})->status, 200);
  auto gone = Get("tasks/get/all", token);
  EXPECT_EQ(gone->status, 401);
  EXPECT_EQ(gone->body, "session has ended");
  EXPECT_EQ(Get("tasks/get/all", fresh)->status, 200);

  // Rejected tokens answer with the texts of a web-token library.
  struct Case {
    // An empty token stands for a request without any Authorization header. The last case keeps
    // the text up to the first dot and after the last one but swaps the payload for "x", so the
    // signature no longer fits what it signs.
    std::string token;
    std::string message;
  } cases[] = {
      {"", "authorization required"},
      {"abc_token_def", "token is malformed: token contains an invalid number of segments"},
      {fresh.substr(0, fresh.find('.') + 1) + "x." + fresh.substr(fresh.rfind('.') + 1),
       "token signature is invalid: signature is invalid"},
  };
  for (const auto& c : cases) {
    auto r = c.token.empty() ? cli_->Get(P("tasks/get/all")) : Get("tasks/get/all", c.token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << c.token;
    EXPECT_EQ(r->body, c.message) << c.token;
  }
  // One second past 30 days takes the refreshed token beyond its expiry. The reply must name the
  // expiry, a different text from that of a logged-out session.
  clock_.Advance(std::chrono::hours(24 * 30) + 1s);
  auto old = Get("tasks/get/all", fresh);
  EXPECT_EQ(old->status, 401);
  EXPECT_EQ(old->body, "token has invalid claims: token is expired");

  // The earlier tokens are expired or logged out by now, so a new one is issued directly, without
  // the e-mail steps. The task gives the account some data to delete.
  std::string again = svc_->IssueToken(email);
  ASSERT_TRUE(svc_->PutTask(email, {{"id", "t1"}}));
  ASSERT_EQ(Form("auth/deleteaccount", {{"token", again}, {"email", email}})->status, 200);
  EXPECT_FALSE(svc_->HasAccount(email));
  // The token is neither expired nor logged out; it is refused because its account is gone.
  EXPECT_EQ(Get("tasks/get/all", again)->status, 401);
}

TEST_F(ServiceTest, StampsNeverRepeatAndPullsStreamInAscendingOrder) {
  const std::string email = "a@example.com";
  std::string token = svc_->IssueToken(email);
  EXPECT_EQ(Get("tasks/get/all", token)->body, "null") << "an empty pull is null";

  // The clock stands still: every write must still get a later stamp.
  auto up = PostJSON("tasks/upsert", token, R"([{"id":"a"},{"id":"b"},{"id":"c"}])");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200);
  auto one = PostJSON("task/upsert", token, R"({"id":"a","name":"again"})");
  ASSERT_EQ(one->status, 200);
  json all = json::parse(Get("tasks/get/all", token)->body);
  ASSERT_EQ(all.size(), 3u);
  // Writing "a" again gave it a new stamp and so moved it behind "b" and "c". A client that pulls
  // from its last stamp would otherwise miss the change.
  EXPECT_EQ(all[0]["id"], "b");
  EXPECT_EQ(all[1]["id"], "c");
  EXPECT_EQ(all[2]["id"], "a");
  EXPECT_EQ(all[2]["name"], "again");
  EXPECT_LT(Stamp(all[0]), Stamp(all[1]));
  EXPECT_LT(Stamp(all[1]), Stamp(all[2]));

  // "aftertimestamp" is strictly after, to the second as the client asks.
  clock_.Set(Time::FromUnix(1'767'225'700));
  ASSERT_TRUE(svc_->PutTask(email, {{"id", "x"}}));  // stamped exactly at the second
  clock_.Set(Time::FromUnix(1'767'225'710, 5));
  ASSERT_TRUE(svc_->PutTask(email, {{"id", "y"}}));
  // The stamp asked for equals that of "x", which is therefore left out. "y" was stored with the
  // clock ten seconds further on and is the only row returned; "a", "b" and "c" are older.
  auto after = Get("tasks/get/aftertimestamp/" + base::FormatRFC3339(Time::FromUnix(1'767'225'700)), token);
  ASSERT_EQ(after->status, 200);
  json later = json::parse(after->body);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["id"], "y");
  EXPECT_EQ(Get("tasks/get/aftertimestamp/yesterday", token)->status, 400);

  // A large pull is streamed in chunks, every row once, in order.
  auto seeded = svc_->SeedTasks(email, 3000);
  auto big = Get("tasks/get/all", token);
  ASSERT_EQ(big->status, 200);
  EXPECT_EQ(big->get_header_value("Transfer-Encoding"), "chunked");
  json rows = json::parse(big->body);
  // 3000 seeded rows and the five written above: a, b, c, x and y.
  ASSERT_EQ(rows.size(), 3005u);
  // Strictly less, so two equal stamps fail as well as two rows in the wrong order.
  for (size_t i = 1; i < rows.size(); ++i) ASSERT_LT(Stamp(rows[i - 1]), Stamp(rows[i])) << i;
  // SeedTasks returns the ids in the order of their stamps, so its last id has to be the last row
  // of the pull.
  EXPECT_EQ(rows.back()["id"], seeded.back());
  // Divides the whole reply, brackets and commas included, by the row count. The five short rows
  // hardly weigh against 3000, so the bounds in effect test the seeded ones.
  double avg = static_cast<double>(big->body.size()) / 3005;
  EXPECT_GT(avg, 800);
  EXPECT_LT(avg, 1400) << "seeded tasks are about 1 KiB";
  // Index 10 lies behind the five hand-written rows, so this is a seeded task.
  EXPECT_EQ(rows[10].size(), 29u) << "every key of the task record";
  EXPECT_EQ(Get("files/get/all", token)->body, "null");
}

TEST_F(ServiceTest, UpsertAnswersEveryRow) {
  const std::string email = "a@example.com";
  std::string token = svc_->IssueToken(email);
  // Five rows, one good and four bad in different ways. The good row must be stored although
  // others in the same request fail, and the reply must hold one entry per row in the order sent.
  auto r = PostJSON("tasks/upsert", token,
                    R"([{"id":"ok","NAME":"upper","createdAt":"2025-05-01T10:00:00+02:00","localUpdatedAt":"2026-01-01T00:00:00Z","extra":1},
                        {"name":"no id"},
                        {"id":"bad","flagged":"yes"},
                        {"id":"when","dueDate":"soon"},
                        7])");
  ASSERT_TRUE(r);
  // The request as a whole answers 200 even with bad rows in it; a caller has to look at the
  // status of each entry.
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  json res = json::parse(r->body);
  ASSERT_EQ(res.size(), 5u);
  EXPECT_EQ(res[0], json({{"id", "ok"}, {"status", 200}}));
  // A row without an id is answered with an empty one, so its position is the only way to tell
  // which row it was.
  EXPECT_EQ(res[1], json({{"id", ""}, {"status", 400}, {"error", "missing id"}}));
  EXPECT_EQ(res[2], json({{"id", "bad"}, {"status", 400}, {"error", "invalid value for \"flagged\""}}));
  EXPECT_EQ(res[3], json({{"id", "when"}, {"status", 400}, {"error", "invalid time for \"dueDate\""}}));
  // A bare number is not an object. Only the status is pinned here, not the wording of the error.
  EXPECT_EQ(res[4]["status"], 400);

  auto stored = svc_->Task(email, "ok");
  ASSERT_TRUE(stored);
  // The row was sent with "NAME", so keys are matched without regard to case and stored under
  // their usual spelling.
  EXPECT_EQ((*stored)["name"], "upper");
  // Times are stored in UTC: 10:00 at +02:00 becomes 08:00Z.
  EXPECT_EQ((*stored)["createdAt"], "2025-05-01T08:00:00Z");
  // The client sent a 2026 time, but the service does not keep it and stores the epoch in its
  // place.
  EXPECT_EQ((*stored)["localUpdatedAt"], "1970-01-01T00:00:00Z");
  EXPECT_FALSE(stored->contains("extra"));
  EXPECT_FALSE(svc_->Task(email, "bad"));

  // The batch route takes only an array. A single object is refused as a whole, with no entry per
  // row.
  EXPECT_EQ(PostJSON("tasks/upsert", token, R"({"id":"x"})")->status, 400);
  EXPECT_EQ(PostJSON("tasks/upsert", token, "[{")->status, 400);
  // The single-row route has no per-row list to report in, so the missing id becomes the status of
  // the request itself.
  EXPECT_EQ(PostJSON("task/upsert", token, R"({"name":"x"})")->status, 400);
  EXPECT_EQ(PostJSON("tasks/upsert", "", "[]")->status, 401);
}

TEST_F(ServiceTest, FileAddStreamsHashesAndKeepsTheQuota) {
  const std::string email = "a@example.com";
  std::string token = svc_->IssueToken(email);
  ASSERT_TRUE(svc_->PutTask(email, {{"id", "t1"}}));

  // Bytes that look like the start of a delimiter must pass through.
  std::string content = "\r\n--9f1c0ffee\r\n--";
  // Filled one byte at a time, so the content ends at exactly 3,000,000 bytes, the size the checks
  // below rely on.
  std::mt19937_64 rng(3);
  while (content.size() < 3'000'000) content += static_cast<char>(rng() & 0xFF);

  auto r = AddFile(token, "f1", "t1", "photo \"one\".jpg", content);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  ASSERT_EQ(r->status, 200) << r->body;
  json rec = json::parse(r->body);
  EXPECT_EQ(rec["id"], "f1");
  EXPECT_EQ(rec["taskID"], "t1");
  EXPECT_EQ(rec["name"], "photo \"one\".jpg");
  EXPECT_EQ(rec["size"], 3'000'000);
  // The hash in the reply must be that of the bytes sent, so a byte lost or doubled between two
  // chunks shows up here.
  EXPECT_EQ(rec["hash"], Sha256Hex(content));
  EXPECT_EQ(rec.size(), 13u);
  EXPECT_EQ(svc_->FileContent(email, "f1").value_or(""), content);
  EXPECT_EQ(svc_->StorageUsed(email), 3'000'000);

  // The log shows the fields in order and the part headers as sent.
  auto log = svc_->Requests(Endpoint::kFileAdd);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Header("Transfer-Encoding"), "chunked");
  std::vector<std::pair<std::string, std::string>> form = {{"fid", "f1"}, {"taskid", "t1"}, {"name", "photo \"one\".jpg"}};
  EXPECT_EQ(log[0].form, form);
  // Three fields and the file. The form list above holds only the fields, while the parts list
  // also counts the file part, at index 3.
  ASSERT_EQ(log[0].parts.size(), 4u);
  HeaderList fileHeaders = {{"Content-Disposition", "form-data; name=\"file\"; filename=\"a'b.jpg\""},
                            {"Content-Type", "image/jpeg"}};
  EXPECT_EQ(log[0].parts[3].headers, fileHeaders);
  EXPECT_EQ(log[0].parts[3].filename, "a'b.jpg");
  EXPECT_EQ(log[0].parts[3].bytes, 3'000'000);
  // bodyBytes counts the multipart framing and the fields too, so it must be larger than the file
  // alone.
  EXPECT_GT(log[0].bodyBytes, 3'000'000);

  // The task must exist.
  auto missing = AddFile(token, "f2", "nope", "x.txt", "abc");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "task not found");

  // Past the quota: 402 with the service's message, nothing kept.
  svc_->SetQuota(email, 3'000'100);
  // 3,000,000 bytes are in use and 200 more would make 3,000,200, which is over the limit of
  // 3,000,100.
  auto full = AddFile(token, "f3", "t1", "big.bin", std::string(200, 'x'));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 402);
  EXPECT_EQ(full->body, kStorageFullMessage);
  EXPECT_FALSE(svc_->File(email, "f3"));
  EXPECT_EQ(svc_->StorageUsed(email), 3'000'000);
  // Replacing a file counts only the new bytes.
  auto replaced = AddFile(token, "f1", "t1", "small.txt", std::string(2'000'000, 'y'));
  // The old 3,000,000 bytes of "f1" are given back, so 2,000,000 fit under the limit. Added on top
  // they would make 5,000,000 and be refused.
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 200);
  EXPECT_EQ(svc_->StorageUsed(email), 2'000'000);

  // A file field after the file part is too late.
  const std::string late = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nabc\r\n"
                           "--b\r\nContent-Disposition: form-data; name=\"fid\"\r\n\r\nf9\r\n--b--\r\n";
  // Sent with a fixed length and a short boundary of its own, since AddFile can only write the
  // parts in the accepted order.
  auto wrongOrder = cli_->Post(P("file/add"), Bearer(token), late, "multipart/form-data; boundary=b");
  ASSERT_TRUE(wrongOrder);
  EXPECT_EQ(wrongOrder->status, 400);

  // file/update takes the client's fields and keeps the service's content facts.
  json update = rec;
  // update starts as the record of the first upload, whose content has been replaced since. Its
  // other fields are taken from the client, but the hash and size set here must be ignored.
  update["name"] = "renamed.jpg";
  update["hash"] = "forged";
  update["size"] = 1;
  update["deleted"] = true;
  auto put = cli_->Put(P("file/update"), Bearer(token), update.dump(), "application/json");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200);
  json copy = json::parse(put->body);
  EXPECT_EQ(copy["name"], "renamed.jpg");
  // The hash is that of the 2,000,000 bytes now stored, neither the forged text nor the hash of
  // the first upload.
  EXPECT_EQ(copy["hash"], Sha256Hex(std::string(2'000'000, 'y')));
  EXPECT_EQ(copy["size"], 2'000'000);
  EXPECT_EQ(svc_->StorageUsed(email), 0) << "a deleted file frees its space";
  // An update never creates a file: an id the account does not have is answered with 404.
  update["id"] = "unknown";
  EXPECT_EQ(cli_->Put(P("file/update"), Bearer(token), update.dump(), "application/json")->status, 404);
}

TEST_F(ServiceTest, DownloadTokensAndRenditions) {
  const std::string email = "a@example.com";
  std::string token = svc_->IssueToken(email);
  ASSERT_TRUE(svc_->PutTask(email, {{"id", "t1"}}));
  ASSERT_TRUE(svc_->PutFile(email, {{"id", "doc"}, {"taskID", "t1"}, {"name", "notes.txt"}}, "plain words"));
  ASSERT_TRUE(svc_->PutFile(email, {{"id", "pic"}, {"taskID", "t1"}, {"name", "p.JPG"}}, "jpegbytes"));

  // The session token is exchanged for a separate one that can be placed in a URL path, where no
  // Authorization header is needed.
  auto tok = Get("file/downloadtoken", token);
  ASSERT_TRUE(tok);
  ASSERT_EQ(tok->status, 200);
  const std::string dl = tok->body;
  EXPECT_NE(dl.find("_token_"), std::string::npos);

  struct Case {
    // An empty type means that the Content-Type is not checked. The content of "pic" is no real
    // JPEG, so its image type must follow from the name, and "p.JPG" shows that the case of the
    // extension does not matter. A well-formed but unavailable rendition gives 404, a malformed
    // one such as "a.b" gives 400.
    std::string token, rendition, id;
    int status;
    std::string body, type;
  } cases[] = {
      {dl, "download", "doc", 200, "plain words", "text/plain"},
      {token, "download", "doc", 200, "plain words", "text/plain"},  // the session token also works
      {dl, "text", "doc", 200, "plain words", "text/plain; charset=utf-8"},
      {dl, "large", "pic", 200, "jpegbytes", "image/jpeg"},
      {dl, "large", "doc", 404, "no such rendition", ""},
      {dl, "webvideo", "pic", 404, "no such rendition", ""},
      {dl, "a.b", "doc", 400, "invalid rendition", ""},
      {dl, "download", "nope", 404, "file not found", ""},
  };
  for (const auto& c : cases) {
    auto r = cli_->Get(P("file/download/" + c.token + "/" + c.rendition + "/" + c.id));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.rendition << " " << c.id;
    EXPECT_EQ(r->body, c.body) << c.rendition << " " << c.id;
    if (!c.type.empty()) {
      EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
    }
  }
  // A download token is not a session, and it expires after an hour.
  EXPECT_EQ(Get("tasks/get/all", dl)->status, 401);
  clock_.Advance(61min);
  auto expired = cli_->Get(P("file/download/" + dl + "/download/doc"));
  EXPECT_EQ(expired->status, 401);
  EXPECT_EQ(expired->body, "token has invalid claims: token is expired");

  // The client's fallback: the service has no download tokens.
  for (int status : {404, 405}) {
    // Each SetFault has to take the place of the one before: the second pass expects 405 and no
    // longer 404.
    Fault f;
    f.status = status;
    svc_->SetFault(Endpoint::kDownloadToken, f);
    EXPECT_EQ(Get("file/downloadtoken", token)->status, status);
  }
}

// Walks a ZIP archive the way an unzip tool does and returns its entries.
std::map<std::string, std::string> ReadZipStrictly(const std::string& z) {
  // Reads two bytes, low byte first. The casts keep bytes above 0x7F from being sign-extended, and
  // at() throws at the end of the data, so a truncated archive fails the test instead of being
  // read past its end.
  auto u16 = [&](size_t p) { return static_cast<uint32_t>(static_cast<unsigned char>(z.at(p)) | static_cast<unsigned char>(z.at(p + 1)) << 8); };
  auto u32 = [&](size_t p) { return u16(p) | u16(p + 2) << 16; };
  std::map<std::string, std::string> entries;
  std::vector<size_t> localOffsets;
  size_t p = 0;
  // Walks the local headers from the start of the archive until another signature turns up. Each
  // step uses the sizes in the header, so a wrong size sends the walk off course and the later
  // checks fail.
  while (u32(p) == 0x04034b50) {
    localOffsets.push_back(p);
    // With bit 3 set, the sizes and the checksum would follow the data and the header would not
    // hold them, which this walk depends on.
    EXPECT_EQ(u16(p + 6) & 8, 0u) << "no data descriptors";
    EXPECT_EQ(u16(p + 8), 0u) << "stored";
    uint32_t crc = u32(p + 14), csize = u32(p + 18), usize = u32(p + 22);
    EXPECT_EQ(csize, usize);
    // A local header has 30 fixed bytes, then the name and the extra field. With the name
    // "tasks.json" (10 bytes) and no extra field, the data starts at p + 40.
    std::string name = z.substr(p + 30, u16(p + 26));
    std::string data = z.substr(p + 30 + u16(p + 26) + u16(p + 28), csize);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())), crc) << name;
    // Entries are keyed by name, so a name that occurs twice would count once in the result; the
    // size checks in the caller see distinct names.
    entries[name] = data;
    p += 30 + u16(p + 26) + u16(p + 28) + csize;
  }
  // The first position that is not a local header must be the start of the central directory, and
  // the end record is compared with it below.
  size_t cdStart = p;
  size_t k = 0;
  while (u32(p) == 0x02014b50) {
    EXPECT_LT(k, localOffsets.size());
    // EXPECT does not stop the loop, so this guards the index when the directory lists more
    // entries than there are local headers.
    if (k < localOffsets.size()) {
      EXPECT_EQ(u32(p + 42), localOffsets[k]) << "central entry points at its local header";
    }
    // A central entry has 46 fixed bytes, followed by name, extra field and comment, each with its
    // own length.
    p += 46 + u16(p + 28) + u16(p + 30) + u16(p + 32);
    ++k;
  }
  EXPECT_EQ(k, localOffsets.size());
  EXPECT_EQ(u32(p), 0x06054b50u) << "end of central directory";
  // The first count is for this disk and the second for the whole archive; in a single-file
  // archive both equal the entries walked.
  EXPECT_EQ(u16(p + 8), k);
  EXPECT_EQ(u16(p + 10), k);
  EXPECT_EQ(u32(p + 12), p - cdStart);
  EXPECT_EQ(u32(p + 16), cdStart);
  // The end record is 22 bytes without a comment, so nothing may follow it.
  EXPECT_EQ(p + 22, z.size());
  return entries;
}

TEST_F(ServiceTest, ExportIsAZipOfTheRowsAndTheFilesAndImportTakesItBack) {
  const std::string email = "a@example.com";
  std::string token = svc_->IssueToken(email);
  svc_->SeedTasks(email, 50);
  ASSERT_TRUE(svc_->PutTask(email, {{"id", "t1"}, {"name", "with files"}}));
  ASSERT_TRUE(svc_->PutFile(email, {{"id", "f1"}, {"taskID", "t1"}, {"name", "a.txt"}}, "abc"));
  // A name that is no safe path inside an archive, with bytes of every value.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  ASSERT_TRUE(svc_->PutFile(email, {{"id", "f2"}, {"taskID", "t1"}, {"name", "../x/\u00e9t\u00e9.bin"}}, bytes));
  // The row of a deleted file is still listed in files.json, but its bytes are left out of the
  // archive. This is the one the import later counts as skipped.
  ASSERT_TRUE(svc_->PutFile(email, {{"id", "f3"}, {"taskID", "t1"}, {"name", "gone.txt"}, {"deleted", true}}, "x"));

  auto tok = Get("export/token", token);
  ASSERT_TRUE(tok);
  ASSERT_EQ(tok->status, 200);
  // The URL already begins with /api/v1/, so it is used as it stands and not passed through P().
  // It also carries its own token, as the request without a header shows.
  std::string url = json::parse(tok->body)["url"];
  ASSERT_EQ(url.rfind("/api/v1/export/download/", 0), 0u) << url;
  auto zip = cli_->Get(url);
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->status, 200);
  EXPECT_EQ(zip->get_header_value("Content-Type"), "application/zip");
  auto entries = ReadZipStrictly(zip->body);
  ASSERT_EQ(entries.size(), 4u) << "the rows and the two files that are not deleted";
  EXPECT_EQ(json::parse(entries["tasks.json"]), svc_->Tasks(email));
  EXPECT_EQ(json::parse(entries["files.json"]), svc_->Files(email));
  EXPECT_EQ(entries["files/f1/a.txt"], "abc");
  // The slashes of "../x/" become underscores, so the name can no longer leave the folder
  // files/f2. The accented letters stay as UTF-8.
  EXPECT_EQ(entries["files/f2/.._x_\u00e9t\u00e9.bin"], bytes);
  EXPECT_EQ(cli_->Get("/api/v1/export/download/nothing_token_x")->status, 401);

  // Import into a fresh account: the tasks and both files come in, with
  // their bytes; the deleted one has nothing to bring back.
  std::string other = svc_->IssueToken("b@example.com");
  httplib::MultipartFormDataItems items = {{"file", zip->body, "nimbrel-export.zip", "application/octet-stream"}};
  auto imp = cli_->Post(P("import/upload"), Bearer(other), items);
  ASSERT_TRUE(imp);
  ASSERT_EQ(imp->status, 200) << imp->body;
  // 51 tasks are the 50 seeded ones and "t1"; 2 files are f1 and f2; the skipped one is f3, which
  // has a row but no bytes.
  EXPECT_EQ(json::parse(imp->body), json({{"tasks", 51}, {"files", 2}, {"skipped", 1}}));
  EXPECT_EQ(svc_->Tasks("b@example.com").size(), 51u);
  json files = svc_->Files("b@example.com");
  ASSERT_EQ(files.size(), 2u);
  // Only the first pair spells out its type; the initializer list needs it to find the element
  // type for both. The bytes are fetched over HTTP with the session token in the path.
  for (const auto& [id, want] : {std::pair<std::string, std::string>{"f1", "abc"}, {"f2", bytes}}) {
    auto got = cli_->Get(P("file/download/" + other + "/download/" + id));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << id;
    EXPECT_EQ(got->body, want) << id;
  }
  for (const json& f : files) {
    EXPECT_EQ(f["taskID"], "t1");
    EXPECT_EQ(f["size"], f["id"] == "f1" ? 3 : 256);
  }
  // Compares the first row of each list, so the import must also keep the order of the files.
  EXPECT_EQ(files[0]["hash"], json::parse(entries["files.json"])[0]["hash"]) << "the same bytes, the same hash";

  // Again: the files are the account's now, so they are updated, not doubled.
  imp = cli_->Post(P("import/upload"), Bearer(other), items);
  ASSERT_TRUE(imp);
  EXPECT_EQ(json::parse(imp->body), json({{"tasks", 51}, {"files", 2}, {"skipped", 1}}));
  EXPECT_EQ(svc_->Files("b@example.com").size(), 2u);

  items = {{"file", "not a zip", "x.zip", "application/octet-stream"}};
  EXPECT_EQ(cli_->Post(P("import/upload"), Bearer(other), items)->status, 400);

  // An archive whose directory names one file twice: the file comes in once.
  const std::string twice = ::testing::TempDir() + "twice-" + std::to_string(::getpid()) + ".zip";
  {
    FILE* f = fopen(twice.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    ZipWriter w(f, 0, 0x21);
    // Each entry needs Begin, Write and End in this order, and Finish once after the last. The
    // content comes from the first export, whose files.json still lists f2 and f3 although their
    // bytes are not in this archive.
    for (const char* name : {"tasks.json", "files.json", "files/f1/a.txt", "files/f1/a.txt"}) {
      ASSERT_FALSE(w.Begin(name));
      ASSERT_FALSE(w.Write(entries[name]));
      ASSERT_FALSE(w.End());
    }
    ASSERT_FALSE(w.Finish());
    // Closing flushes the buffered bytes; ReadFile below opens the file by its path and could
    // otherwise get a shortened archive.
    fclose(f);
  }
  // The destructor removes the archive on every way out of the test, also when a failed ASSERT
  // returns early.
  struct Gone {
    std::string path;
    ~Gone() { ::unlink(path.c_str()); }
  } gone{twice};
  std::string third = svc_->IssueToken("c@example.com");
  items = {{"file", *base::ReadFile(twice), "twice.zip", "application/octet-stream"}};
  imp = cli_->Post(P("import/upload"), Bearer(third), items);
  ASSERT_TRUE(imp);
  ASSERT_EQ(imp->status, 200) << imp->body;
  // f1 is stored once although it is named twice, and f2 and f3 do not become files from their
  // rows alone.
  EXPECT_EQ(svc_->Files("c@example.com").size(), 1u);
}

// Collects a streamed reply body from another thread.
struct Stream {
  // Guards body, finished and error, which the pulling thread writes while the test thread looks
  // on. Every change is followed by a notify on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::string body;
  bool finished = false;
  httplib::Error error = httplib::Error::Success;

  // Waits until the predicate accepts the body received so far, or returns false after kWait. The
  // predicate runs with mu held, so it must not lock it again.
  bool WaitFor(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kWait, [&] { return pred(body); });
  }
};

// Counts rows by the text each one starts with, which also works on a body that was cut off and
// would not parse. Stepping on by one after a match keeps the search from finding it again.
size_t Elements(const std::string& body) {
  size_t n = 0;
  for (size_t p = 0; (p = body.find("{\"id\":", p)) != std::string::npos; ++p) ++n;
  return n;
}

TEST_F(ServiceTest, StreamFaultsCutStallAndShapePulls) {
  const std::string email = "a@example.com";
  std::string token = svc_->IssueToken(email);
  svc_->SeedTasks(email, 10);
  const std::string whole = Get("tasks/get/all", token)->body;
  ASSERT_EQ(json::parse(whole).size(), 10u);

  // Runs one pull to its end and blocks until then. The receiver appends each piece under the lock
  // as it arrives, so another thread can watch progress; error and finished are set together once
  // the call returns.
  auto pull = [&](httplib::Client& c, Stream& s) {
    auto r = c.Get(P("tasks/get/all"), Bearer(token), [&](const char* d, size_t n) {
      std::lock_guard<std::mutex> l(s.mu);
      s.body.append(d, n);
      s.cv.notify_all();
      return true;
    });
    std::lock_guard<std::mutex> l(s.mu);
    s.error = r.error();
    s.finished = true;
    s.cv.notify_all();
  };

  {  // Cut after three elements: an unfinished reply, no closing bracket.
    Fault f;
    f.cutAfterElements = 3;
    // The fault applies to one reply only, so the next pull in the test is normal again.
    f.times = 1;
    svc_->SetFault(Endpoint::kTasksAll, f);
    Stream s;
    pull(*cli_, s);
    EXPECT_NE(s.error, httplib::Error::Success);
    EXPECT_EQ(Elements(s.body), 3u);
    // What did arrive is an unchanged beginning of the full reply, not a differently built one.
    EXPECT_EQ(s.body, whole.substr(0, s.body.size()));
    EXPECT_EQ(s.body.find(']'), std::string::npos);
  }
  {  // The same, ended cleanly.
    Fault f;
    f.cutAfterElements = 3;
    f.endCleanly = true;
    f.times = 1;
    svc_->SetFault(Endpoint::kTasksAll, f);
    Stream s;
    pull(*cli_, s);
    // The transfer looks complete to the client. Only the missing closing bracket shows that rows
    // are lacking.
    EXPECT_EQ(s.error, httplib::Error::Success);
    EXPECT_EQ(Elements(s.body), 3u);
    EXPECT_NE(s.body.back(), ']');
  }
  {  // Stall after two elements, then resume. A row written meanwhile
     // belongs to the next pull.
    Fault f;
    f.stallAfterElements = 2;
    f.times = 1;
    svc_->SetFault(Endpoint::kTasksAll, f);
    Stream s;
    // The pull blocks during the stall, so it needs its own thread. cli_ belongs to that thread
    // until the join; the test thread talks to the service object directly.
    std::thread t([&] { pull(*cli_, s); });
    ASSERT_TRUE(svc_->WaitForStall(kWait));
    // The service can reach its stall before the client has read the last piece, so the client's
    // side is waited for separately.
    ASSERT_TRUE(s.WaitFor([](const std::string& b) { return Elements(b) >= 2; }));
    {
      // The lock ends with this block. Held any longer, it would block the receiver after the
      // stall is resumed, and the join below would hang.
      std::lock_guard<std::mutex> l(s.mu);
      EXPECT_EQ(Elements(s.body), 2u);
      EXPECT_FALSE(s.finished);
    }
    ASSERT_TRUE(svc_->PutTask(email, {{"id", "written-during-the-pull"}}));
    svc_->ResumeStalls();
    t.join();
    EXPECT_EQ(s.error, httplib::Error::Success);
    // The reply equals the one taken before the new row was written, so a pull sends the rows as
    // they were when it began.
    EXPECT_EQ(s.body, whole);
    json next = json::parse(Get("tasks/get/all", token)->body);
    ASSERT_EQ(next.size(), 11u);
    EXPECT_EQ(next.back()["id"], "written-during-the-pull");
  }
  // The reference is taken anew because the account now has eleven rows.
  const std::string whole11 = Get("tasks/get/all", token)->body;
  {  // Random chunk sizes with drips change nothing but the pace.
    Fault f;
    f.chunkMin = 1;
    f.chunkMax = 900;
    f.drip = 1ms;
    f.times = 1;
    svc_->SetFault(Endpoint::kTasksAll, f);
    EXPECT_EQ(Get("tasks/get/all", token)->body, whole11);
  }
  {  // Cut after some bytes of a plain reply.
    Fault f;
    f.cutAfterBytes = 10;
    f.times = 1;
    svc_->SetFault(Endpoint::kTasksUpsert, f);
    auto r = PostJSON("tasks/upsert", token, R"([{"id":"z"}])");
    // The reply breaks off after 10 bytes, so httplib reports an error and there is no response to
    // look at.
    EXPECT_FALSE(r);
  }
}

TEST_F(ServiceTest, FixedRepliesMangledBodiesAndTokenRejection) {
  const std::string email = "a@example.com";
  std::string token = svc_->IssueToken(email);
  ASSERT_TRUE(svc_->PutTask(email, {{"id", "t1"}}));

  Fault busy;
  busy.status = 503;
  busy.body = "down for maintenance";
  busy.times = 1;
  // kAny puts the fault on whichever endpoint is called next, here the pull.
  svc_->SetFault(Endpoint::kAny, busy);
  auto first = Get("tasks/get/all", token);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, "down for maintenance");
  EXPECT_EQ(Get("tasks/get/all", token)->status, 200) << "a fault with times=1 applies once";

  struct Case {
    // Each case sets its fault, makes one call and checks the damaged reply. The status stays 200
    // in the cases that check it, so a client can notice the damage only from the body.
    Endpoint ep;
    Mangle mangle;
    std::function<httplib::Result()> call;
    std::function<void(const httplib::Response&)> check;
  } cases[] = {
      {Endpoint::kTasksAll, Mangle::kNull, [&] { return Get("tasks/get/all", token); },
       [](const httplib::Response& r) { EXPECT_EQ(r.body, "null"); }},
      {Endpoint::kFilesAll, Mangle::kGarbage, [&] { return Get("files/get/all", token); },
       [](const httplib::Response& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body.rfind("<html>", 0), 0u);
       }},
      {Endpoint::kTasksUpsert, Mangle::kTruncated,
       [&] { return PostJSON("tasks/upsert", token, R"([{"id":"a"},{"id":"b"}])"); },
       [](const httplib::Response& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_FALSE(r.body.empty());
         // With exceptions off, text that is not valid JSON gives a discarded value, so this shows
         // that the reply really was cut short.
         EXPECT_TRUE(json::parse(r.body, nullptr, false).is_discarded()) << r.body;
       }},
      {Endpoint::kRequestToken, Mangle::kNoTokenMarker,
       [&] {
         // This request goes to a different endpoint, so it does not use up the single fault meant
         // for requesttoken.
         Form("auth/requestemail", {{"email", email}});
         return Form("auth/requesttoken", {{"token", *svc_->LastCode(email)}, {"email", email}});
       },
       [](const httplib::Response& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body.find("_token_"), std::string::npos);
         EXPECT_FALSE(r.body.empty());
       }},
  };
  for (auto& c : cases) {
    Fault f;
    f.mangle = c.mangle;
    f.times = 1;
    svc_->SetFault(c.ep, f);
    auto r = c.call();
    ASSERT_TRUE(r) << EndpointName(c.ep);
    c.check(*r);
  }

  // Token rejection: every token check fails the chosen way.
  svc_->RejectTokens(500, "Token is expired");
  auto rejected = Get("tasks/get/all", token);
  EXPECT_EQ(rejected->status, 500);
  EXPECT_EQ(rejected->body, "Token is expired");
  // Rejection also covers a token sent as a form field, not just one in the Authorization header.
  EXPECT_EQ(Form("auth/refreshtoken", {{"token", token}, {"email", email}})->status, 500);
  svc_->AcceptTokens();
  // The same token works again, so rejecting did not end the session.
  EXPECT_EQ(Get("tasks/get/all", token)->status, 200);

  // An upload whose connection is cut while it is sent stores nothing.
  Fault cut;
  cut.cutRequestAfterBytes = 100'000;
  cut.times = 1;
  svc_->SetFault(Endpoint::kFileAdd, cut);
  auto up = AddFile(token, "f1", "t1", "x.bin", std::string(1'000'000, 'x'));
  // The client may see a broken connection or some error status, depending on how far it got. Only
  // a 200 would be wrong.
  EXPECT_FALSE(up && up->status == 200);
  // The client can return before the service is done with the request, so the store and the log
  // are read only after the service has finished.
  ASSERT_TRUE(svc_->WaitForCompleted(Endpoint::kFileAdd, 1, kWait));
  EXPECT_FALSE(svc_->File(email, "f1"));
  auto log = svc_->Requests(Endpoint::kFileAdd);
  ASSERT_EQ(log.size(), 1u);
  // The count stops exactly at the cut, well before the 1,000,000 bytes of the file.
  EXPECT_EQ(log[0].bodyBytes, 100'000);
}

TEST_F(ServiceTest, StopEndsDelaysAndRefusesUntilStartedAgain) {
  const std::string email = "a@example.com";
  std::string token = svc_->IssueToken(email);
  ASSERT_TRUE(svc_->PutTask(email, {{"id", "t1"}}));
  const int port = svc_->Port();

  Fault slow;
  // Much longer than any wait in the test, so the delay cannot run out by itself and only Stop can
  // end it.
  slow.delay = 1h;
  svc_->SetFault(Endpoint::kTasksAll, slow);
  // Atomic because it is set in the client thread and read here while that thread is still
  // running.
  std::atomic<bool> answered{false};
  std::thread t([&] {
    auto c = MakeClient();
    auto r = c->Get(P("tasks/get/all"), Bearer(token));
    answered = true;
  });
  // Stop must come while the request is being delayed. Without this wait it could run before the
  // request arrives, and the test would prove nothing.
  ASSERT_TRUE(svc_->WaitForRequests(Endpoint::kTasksAll, 1, kWait));
  EXPECT_FALSE(answered);
  svc_->Stop();  // must end the delay; a hang here is the failure
  t.join();
  EXPECT_FALSE(svc_->Running());

  auto refused = cli_->Get(P("tasks/get/all"), Bearer(token));
  EXPECT_FALSE(refused);
  // The port must be closed, so that connecting fails at once; a service that accepted and stayed
  // silent would give another error.
  EXPECT_EQ(refused.error(), httplib::Error::Connection);

  // The hour's delay must not meet the pull that follows the restart.
  svc_->ClearFaults();
  ASSERT_FALSE(svc_->Start());
  // Clients keep the port they were built with, so a restart has to take the same one.
  EXPECT_EQ(svc_->Port(), port);
  auto back = MakeClient()->Get(P("tasks/get/all"), Bearer(token));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  EXPECT_EQ(json::parse(back->body).size(), 1u) << "data survives a stop";
}

TEST_F(ServiceTest, RequestLogAndWaits) {
  std::string token = svc_->IssueToken("a@example.com");
  // Nothing has been sent, so the wait must run out and return false.
  EXPECT_FALSE(svc_->WaitForRequests(1, 1ms));

  // One client sends both requests in turn, which fixes their order in the log. An unknown path is
  // logged too, under kUnknown.
  std::thread t([&] {
    auto c = MakeClient();
    c->Get(P("tasks/get/all"), Bearer(token));
    c->Get(P("no/such/path"));
  });
  ASSERT_TRUE(svc_->WaitForCompleted(Endpoint::kUnknown, 1, kWait));
  t.join();
  // A client has its reply before the service finishes logging the request.
  ASSERT_TRUE(svc_->WaitForCompleted(2, kWait));
  auto log = svc_->Requests();
  ASSERT_EQ(log.size(), 2u);
  // Sequence numbers are consecutive across endpoints.
  EXPECT_EQ(log[0].seq + 1, log[1].seq);
  EXPECT_EQ(log[0].endpoint, Endpoint::kTasksAll);
  EXPECT_EQ(log[0].method, "GET");
  // path has the /api/v1/ prefix taken off, while target keeps the request as it was sent.
  EXPECT_EQ(log[0].path, "tasks/get/all");
  EXPECT_EQ(log[0].target, "/api/v1/tasks/get/all");
  // The header is found although its name is given in lower case.
  EXPECT_EQ(log[0].Header("authorization"), "Bearer " + token);
  // httplib's server adds this entry to a request's headers by itself. The log must show only what
  // the client sent, and a header that is not there reads as an empty string.
  EXPECT_EQ(log[0].Header("REMOTE_ADDR"), "");
  EXPECT_TRUE(log[0].done);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].replyBytes, 4) << "null";
  EXPECT_EQ(log[1].status, 404);
  EXPECT_EQ(log[1].path, "no/such/path");

  Form("auth/requestemail", {{"email", "b@example.com"}});
  auto form = svc_->Requests(Endpoint::kRequestEmail);
  ASSERT_EQ(form.size(), 1u);
  EXPECT_EQ(form[0].Field("email"), "b@example.com");
  EXPECT_GT(form[0].bodyBytes, 0);

  svc_->ClearRequests();
  EXPECT_TRUE(svc_->Requests().empty());
  // The wait counts the entries in the log, so after clearing, the earlier requests no longer
  // satisfy it.
  EXPECT_FALSE(svc_->WaitForRequests(1, 1ms));
}

TEST(MultipartReaderTest, ReadsPartsWhateverTheSplit) {
  const std::string boundary = "XyZ";
  std::mt19937_64 rng(5);
  std::string binary;
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>(rng() & 0xFF);
  // Breaks up any complete delimiter that the random bytes happen to contain, as it would rightly
  // end the part. Overwriting the '\r' means the same place is not found again, so the loop ends.
  for (size_t p; (p = binary.find("\r\n--XyZ")) != std::string::npos;) binary[p] = 'x';
  binary = "a\r\n--Xy\r\n--X" + binary + "\r\n--Xy";  // partial delimiters at both ends
  // Besides the normal parts this holds a preamble and an epilogue to be ignored, blanks after a
  // delimiter, a part with no headers, and a filename with an escaped quote. The file part ends in
  // "\r\n--Xy" right before the real delimiter, so the reader must give back held bytes and start
  // matching anew.
  const std::string body = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
                           "--XyZ  \r\n\r\nno headers\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"q\\\"x.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           binary + "\r\n--XyZ--\r\nepilogue";

  struct Got {
    // Both lists have one entry per part, at the same index.
    std::vector<HeaderList> headers;
    std::vector<std::string> data;
  };
  // Feeds the body in pieces that end at the given ascending offsets, then the rest. With no cuts
  // the whole body goes in at once.
  auto read = [&](const std::vector<size_t>& cuts, Got* g) {
    MultipartReader::Handlers h;
    // Called once when a part's headers are complete. Adding an empty string here gives the data
    // handler something to append to and makes a part without content count too.
    h.part = [g](const HeaderList& hl) {
      g->headers.push_back(hl);
      g->data.emplace_back();
      return true;
    };
    // A part's data may arrive in several calls, depending on the cuts, so it is appended and not
    // assigned.
    h.data = [g](std::string_view d) {
      g->data.back().append(d);
      return true;
    };
    MultipartReader r(boundary, h);
    size_t prev = 0;
    for (size_t c : cuts) {
      EXPECT_TRUE(r.Feed(std::string_view(body).substr(prev, c - prev))) << r.error();
      prev = c;
    }
    EXPECT_TRUE(r.Feed(std::string_view(body).substr(prev)));
    EXPECT_TRUE(r.Finished());
  };
  Got whole;
  // The uncut read is checked against known values first and then serves as the reference for all
  // the split reads.
  read({}, &whole);
  ASSERT_EQ(whole.data.size(), 3u);
  EXPECT_EQ(whole.data[0], "one");
  EXPECT_TRUE(whole.headers[1].empty());
  EXPECT_EQ(whole.data[1], "no headers");
  EXPECT_EQ(whole.data[2], binary);
  EXPECT_EQ(whole.headers[2][1], (std::pair<std::string, std::string>("Content-Type", "application/octet-stream")));
  // The third entry follows "form-data" and name. The backslash before the quote is removed, and
  // the quote itself does not end the value.
  auto params = HeaderParams(whole.headers[2][0].second);
  EXPECT_EQ(params[2], (std::pair<std::string, std::string>("filename", "q\"x.bin")));

  for (size_t cut = 1; cut < 300; ++cut) {  // every split point in the headers
    Got g;
    read({cut}, &g);
    ASSERT_EQ(g.data, whole.data) << cut;
  }
  for (int round = 0; round < 50; ++round) {  // random pieces
    std::vector<size_t> cuts;
    // Cuts are 1 to 300 bytes apart, and the loop stops before the end of the body. Steps of 120,
    // 1 and 279, for example, give cuts at 120, 121 and 400.
    for (size_t at = 0; (at += 1 + rng() % 300) < body.size();) cuts.push_back(at);
    Got g;
    read(cuts, &g);
    ASSERT_EQ(g.data, whole.data) << round;
  }

  // Malformed bodies.
  MultipartReader open(boundary, {});
  // Feed accepts a body that stops in the middle, since more could still come. Only Finished()
  // tells that the closing delimiter was never seen, so a caller must ask it at the end.
  EXPECT_TRUE(open.Feed("--XyZ\r\n\r\nunfinished"));
  EXPECT_FALSE(open.Finished());
  MultipartReader badHeader(boundary, {});
  // A header line without a colon is a real error and is reported by Feed itself.
  EXPECT_FALSE(badHeader.Feed("--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--"));
  // The quotes around the boundary are removed and the space inside is kept; a content type
  // without a boundary gives nullopt.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_EQ(MultipartBoundary("application/json"), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::testservice
