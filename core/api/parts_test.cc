// Tests of the client's pieces that need no service: texts and escaping,
// the status mapping, the stream splitter, the multipart writer, the
// progress throttle, and the transport's offline and cancellation paths
// against sockets that refuse or never answer.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "array_splitter.h"
#include "base/context.h"
#include "base/json.h"
#include "base/testing/loaded.h"
#include "internal.h"
#include "multipart.h"
#include "transport.h"

namespace nimbrel::api::internal {
namespace {

using ::testing::ElementsAre;
using base::Quote;

TEST(Texts, CutKeepsWholeCharacters) {
  // A cut never splits a character: "é" is two bytes.
  std::string s = std::string(299, 'a') + "\xC3\xA9" + "b";
  // The two bytes of "é" sit at 299 and 300. With n = 300 the first byte dropped is its second
  // half, so the cut moves back to 299; with n = 301 the first byte dropped is "b" and the
  // character stays whole.
  EXPECT_EQ(CutUTF8(s, 300), std::string(299, 'a'));
  EXPECT_EQ(CutUTF8(s, 301), std::string(299, 'a') + "\xC3\xA9");
  EXPECT_EQ(CutUTF8("abc", 300), "abc");
  // A four-byte character cut after one, two or three of its bytes.
  std::string emoji = "x\xF0\x9F\x98\x80y";
  EXPECT_EQ(CutUTF8(emoji, 2), "x");
  EXPECT_EQ(CutUTF8(emoji, 4), "x");
  EXPECT_EQ(CutUTF8(emoji, 5), "x\xF0\x9F\x98\x80");
}

// One reply and what StatusFailure must make of it. When expired is set, the last three members
// are not looked at. In the other rows an empty text means that the message is not checked.
struct StatusCase {
  int status;
  std::string body;
  bool expired;
  std::string text;  // for StatusErrors
  bool permanent;
  bool payment;
};

// Covers both ways to the session error, by status and by phrase, and then the statuses that stay
// StatusErrors. In these rows the 4xx statuses are permanent except 402, which is the payment
// case; 302 and the 5xx ones are not permanent.
TEST(StatusMapping, Table) {
  // Shows that trimming comes before the cut: the result is 300 times "x". Cutting first would
  // leave only 298 of them behind the two leading spaces.
  std::string longBody = "  " + std::string(400, 'x') + "  ";
  // The spaces fill kFailureReadLimit exactly, so the phrase starts at the first byte that is
  // dropped and must not turn the 500 into a session error.
  std::string deep = std::string(4096, ' ') + "token is expired";  // beyond what is read
  std::vector<StatusCase> cases = {
      {401, "", true, "", false, false},
      {403, "anything at all", true, "", false, false},
      {500, "Error: Token Is EXPIRED now", true, "", false, false},
      {400, "signature is invalid", true, "", false, false},
      {502, "TOKEN IS NOT VALID YET", true, "", false, false},
      {500, "token used before issued", true, "", false, false},
      {500, "invalid number of segments", true, "", false, false},
      {500, "token is malformed: x", true, "", false, false},
      {400, "", false, "the server returned an error (400)", true, false},
      {400, " \n ", false, "the server returned an error (400)", true, false},
      {404, "not here", false, "not here", true, false},
      {408, "slow", false, "slow", true, false},
      {402, " Your storage is full. ", false, "Your storage is full.", false, true},
      {499, "x", false, "x", true, false},
      {500, "  boom \n", false, "boom", false, false},
      {500, "\u2028 boom\u00a0", false, "boom", false, false},  // Unicode white space too
      {503, "", false, "the server returned an error (503)", false, false},
      {302, "moved", false, "moved", false, false},
      {500, longBody, false, std::string(300, 'x'), false, false},
      {500, deep, false, "", false, false},
  };
  for (const auto& c : cases) {
    // Only the first 40 bytes go into the trace, since two of the bodies are hundreds or thousands
    // of bytes long.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    base::Error e = StatusFailure(c.status, c.body);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Is(ErrSessionExpired()), c.expired);
    if (c.expired) {
      EXPECT_EQ(e.text(), "your session has expired; please log in again");
      EXPECT_EQ(AsStatusError(e), nullptr);
      // A session error holds no StatusError, so the checks below, which read through se, do not
      // apply to it.
      continue;
    }
    const StatusError* se = AsStatusError(e);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Status, c.status);
    if (!c.text.empty()) {
      EXPECT_EQ(e.text(), c.text);
    }
    EXPECT_LE(se->Message.size(), 300u);
    EXPECT_EQ(IsPermanent(e), c.permanent);
    EXPECT_EQ(IsPaymentRequired(e), c.payment);
    // Wrapping keeps the status reachable.
    base::Error w = base::Errorf("cannot send: %w", e);
    // The %w in the format keeps e inside w; the predicates must look through that layer, as
    // callers add their own words to an error before it is judged.
    EXPECT_EQ(IsPermanent(w), c.permanent);
    EXPECT_EQ(IsPaymentRequired(w), c.payment);
  }
  EXPECT_FALSE(IsPermanent(ErrOffline()));
  // A default-constructed Error stands for no failure, and the predicates must accept it without
  // finding a StatusError.
  EXPECT_FALSE(IsPaymentRequired(base::Error()));
}

TEST(Tokens, OnlyVisibleASCIIOfBoundedLength) {
  EXPECT_TRUE(ValidToken("a.b.c_token_xyz"));
  EXPECT_TRUE(ValidToken(std::string(8192, 'a')));
  EXPECT_FALSE(ValidToken(std::string(8193, 'a')));
  EXPECT_FALSE(ValidToken(""));
  // The length 3 is given for "a\0b" because a plain literal would end at the NUL and leave the
  // valid token "a". The last entry fails since both bytes of "é" lie above 0x7E.
  for (std::string bad : std::vector<std::string>{"a\r\nX-Evil: 1", "a b", "a\tb", std::string("a\0b", 3), "a\x7F", "caf\xC3\xA9"}) {
    EXPECT_FALSE(ValidToken(bad)) << Quote(bad);
  }
  auto ok = TokenText("  h.p.s_token_rest \r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "h.p.s_token_rest");
  // Unicode white space around the token is trimmed, not judged part of it.
  ok = TokenText("\u00a0h.p.s_token_rest\u2028");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "h.p.s_token_rest");
  // Each text fails for its own reason: no "_token_", nothing at all, a line break inside, and a
  // space inside. The marker alone is therefore not enough, and trimming touches only the ends.
  for (std::string bad : {"no marker", "", "h.p.s_token_\r\nX-Evil: 1", "h.p s_token_x"}) {
    auto r = TokenText(bad);
    ASSERT_FALSE(r) << Quote(bad);
    EXPECT_TRUE(r.error().Is(ErrBadResponse()));
  }
}

TEST(Paths, SegmentsAreEscaped) {
  struct {
    std::string in, want;
  } cases[] = {
      // What a segment may carry stays as it is: times, IDs, tokens.
      {"2026-03-01T07:30:15Z", "2026-03-01T07:30:15Z"},
      {"0190a3b2-7c4d-7e8f-9a0b-1c2d3e4f5a6b", "0190a3b2-7c4d-7e8f-9a0b-1c2d3e4f5a6b"},
      {"h.p.s_token_x~", "h.p.s_token_x~"},
      {"a:b@c&d=e+f$g", "a:b@c&d=e+f$g"},
      {"", ""},
      // What would change the path's shape or meaning is escaped.
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "%2E%2E%2E"},
      {"../../etc", "..%2F..%2Fetc"},
      {"a b/c?d#e%f", "a%20b%2Fc%3Fd%23e%25f"},
      {"%3A", "%253A"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"!'()*", "%21%27%28%29%2A"},
      {std::string("x\r\n\0\x7Fy", 6), "x%0D%0A%00%7Fy"},
      {"\xC3\xA9", "%C3%A9"},
  };
  // The rows compare exact bytes, so upper-case hex digits are part of what is checked. The row
  // with a NUL passes its length, 6, to keep the bytes after the NUL.
  for (const auto& c : cases) EXPECT_EQ(PathSegment(c.in), c.want) << Quote(c.in);

  EXPECT_TRUE(ValidRendition("thumb_256"));
  EXPECT_TRUE(ValidRendition("web-video"));
  // A dot is refused altogether, which rules out ".." as well as "x.jpg". "%" is refused too, so a
  // name that is already escaped does not pass.
  for (std::string bad : {"", "..", ".", "a/b", "a%2F", "a b", "x.jpg", "\xC3\xA9"}) {
    EXPECT_FALSE(ValidRendition(bad)) << Quote(bad);
  }

  EXPECT_EQ(PullPath("tasks", std::nullopt), "tasks/get/all");
  // The offset and the fraction are both there on purpose: 09:30:15.987654321 at +02:00 must come
  // out as 07:30:15Z, in UTC and cut to the second. The colons show that PathSegment leaves a time
  // text readable.
  auto t = base::ParseRFC3339("2026-03-01T09:30:15.987654321+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(PullPath("files", *t), "files/get/aftertimestamp/2026-03-01T07:30:15Z");
}

TEST(MimeTypes, ByLastExtension) {
  struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"IMG_0001.JPG", "image/jpeg"},  {"a.jpeg", "image/jpeg"},   {"p.png", "image/png"},
      {"x.HEIC", "image/heic"},        {"m.mp4", "video/mp4"},      {"m.MoV", "video/quicktime"},
      {"s.mp3", "audio/mpeg"},         {"s.m4a", "audio/mp4"},      {"d.pdf", "application/pdf"},
      {"n.txt", "text/plain"},         {".png", "image/png"},       {"a.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"}, {"dir.v2/readme", "application/octet-stream"},
      {"photo.", "application/octet-stream"}, {"a.docx", "application/octet-stream"},
  };
  // Only the last extension counts, in any letter case: "a.tar.gz" is looked up as ".gz" and gets
  // the general type. "photo." is looked up as "." and gets it as well.
  for (const auto& c : cases) EXPECT_EQ(MimeType(c.name), c.type) << c.name;
}

// Feeds text in chunks of random sizes and collects the elements.
struct SplitRun {
  // Copies of the elements, so they can be compared after the handler's views and the splitter are
  // gone.
  std::vector<std::string> elements;
  // Starts as kMore so that the loop in split runs at all; a text of length zero is never fed and
  // keeps this value.
  ArraySplitter::Status status = ArraySplitter::Status::kMore;
  // What the splitter's Empty() said after the last chunk that was fed.
  bool empty = false;
};

// Feeding ends with the text or at the first status other than kMore, so whatever follows a
// closed, bad or stopped array is not fed in a later chunk. stopAfter and maxElement have no
// effect at their defaults.
SplitRun split(std::string_view text, std::mt19937& rng, size_t maxChunk, size_t stopAfter = SIZE_MAX,
               size_t maxElement = SIZE_MAX) {
  SplitRun run;
  ArraySplitter s(maxElement);
  size_t i = 0;
  while (i < text.size() && run.status == ArraySplitter::Status::kMore) {
    // The 1 + keeps every chunk non-empty, so the loop always moves on. With maxChunk 1 the text
    // arrives byte by byte; a larger value gives random lengths from 1 to maxChunk, cut to what is
    // left.
    size_t n = std::min(text.size() - i, 1 + rng() % maxChunk);
    run.status = s.Feed(text.substr(i, n), [&](std::string_view el) {
      run.elements.emplace_back(el);
      // Returning false asks the splitter to stop. With stopAfter 2, the first element gives 1 < 2
      // and goes on, the second gives 2 < 2 and stops.
      return run.elements.size() < stopAfter;
    });
    i += n;
  }
  run.empty = s.Empty();
  return run;
}

// The elements hold brackets, commas and quotes inside strings, escapes before a closing quote,
// nested values and bare literals: the places where counting brackets alone would end an element
// too early or too late.
TEST(Splitter, ElementsAcrossAnyChunking) {
  std::vector<std::string> els = {
      R"({"id":"a","name":"brackets ] } [ { inside"})",
      R"({"notes":"quote \" and ] after","x":[1,[2,{"y":"]"}]]})",
      R"({"path":"C:\\","after":"}"})",  // an escaped backslash ends right before the quote
      R"("a string element with ] and \" ")",
      R"(12.5e3)",
      R"(true)",
      R"(null)",
      R"([[],{}])",
      R"({"u":"\u005d\ud83d\ude00 é"})",
  };
  std::string text = " \n[ ";
  // White space stands on both sides of the commas. It must not show up in the elements, which are
  // compared byte for byte with els.
  for (size_t i = 0; i < els.size(); ++i) text += (i ? " ,\n\t" : "") + els[i];
  text += " ]  trailing garbage that is never examined {";
  // A fixed seed makes the chunk borders the same in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Size 1 puts a border between any two bytes, so also inside an escape, a literal and a two-byte
  // character. The largest size exceeds the text and mostly delivers it in one piece.
  for (size_t maxChunk : {1, 2, 3, 7, 64, 100000}) {
    for (int rep = 0; rep < 20; ++rep) {
      SplitRun r = split(text, rng, maxChunk);
      ASSERT_EQ(r.status, ArraySplitter::Status::kClosed) << maxChunk;
      ASSERT_EQ(r.elements, els) << maxChunk;
    }
  }
}

// The count in each row is of elements handed over before the end or the fault: "[1,]" delivers 1
// and only then turns bad. kMore after the last chunk means that the text was cut short, which is
// neither a close nor a fault.
TEST(Splitter, EndsAndFaults) {
  std::mt19937 rng(1);
  using S = ArraySplitter::Status;
  struct {
    std::string text;
    S status;
    size_t elements;
  } cases[] = {
      {"[]", S::kClosed, 0},
      {" [ \n ] ", S::kClosed, 0},
      {"null", S::kNull, 0},
      {" null,whatever", S::kNull, 0},
      {"nul", S::kMore, 0},          // cut inside the literal
      {"nulx", S::kBad, 0},
      {"{\"a\":1}", S::kBad, 0},     // an object, not an array
      {"\"text\"", S::kBad, 0},
      {"[,1]", S::kBad, 0},
      {"[1,]", S::kBad, 1},
      {"[1 2]", S::kBad, 1},
      {"[{}{}]", S::kBad, 1},
      {"[{\"a\":\"]\"}", S::kMore, 1},  // cut after an element, before "]"
      {"[{\"a\":\"]\"},", S::kMore, 1},
      {"[{\"a\":\"]", S::kMore, 0},      // cut inside an element
      {"", S::kMore, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row must give the same result byte by byte and in one piece, so a fault may not depend
    // on where the chunks happen to end.
    for (size_t maxChunk : {1, 3, 1000}) {
      SplitRun r = split(c.text, rng, maxChunk);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.elements.size(), c.elements);
    }
  }
  // A handler that stops ends the split at once.
  SplitRun r = split("[1,2,3,4]", rng, 100, 2);
  EXPECT_EQ(r.status, S::kStopped);
  EXPECT_THAT(r.elements, ElementsAre("1", "2"));
  // White space alone leaves the splitter empty, but an opening bracket is already content, even
  // though no element has come.
  EXPECT_TRUE(split("  \n", rng, 2).empty);
  EXPECT_FALSE(split(" [", rng, 2).empty);
}

TEST(Splitter, AnElementOverTheLimitIsBadHoweverItArrives) {
  std::mt19937 rng(3);
  using S = ArraySplitter::Status;
  const std::string ten = R"({"a":"12"})";  // 10 bytes
  // With sizes 1 and 4 an element is mostly spread over several chunks, while 1000 mostly delivers
  // it within one. The limit has to hold on both routes.
  for (size_t maxChunk : {1, 4, 1000}) {
    SCOPED_TRACE(maxChunk);
    // Both elements are exactly 10 bytes, which the limit of 10 still allows.
    SplitRun at = split("[" + ten + "," + ten + "]", rng, maxChunk, SIZE_MAX, 10);
    EXPECT_EQ(at.status, S::kClosed);
    EXPECT_EQ(at.elements.size(), 2u);
    // An object, a string and a number of 11 bytes each, one over the limit. The 10-byte element
    // before it is delivered and the one behind it is not, hence a count of 1.
    for (std::string over : {R"({"a":"123"})", R"("123456789")", "12345678901"}) {
      SplitRun r = split("[" + ten + "," + over + "," + ten + "]", rng, maxChunk, SIZE_MAX, 10);
      EXPECT_EQ(r.status, S::kBad) << over;
      EXPECT_EQ(r.elements.size(), 1u) << over;
    }
  }
}

// The limit of 10 is inclusive: 5 + 5 bytes fit and the next byte is refused, without being added
// to body. A single chunk of 11 bytes is refused as well, so the check does not wait for an
// earlier chunk.
TEST(Sinks, AReplyOverItsLimitIsUnreadable) {
  StringSink sink(10);
  bool finished = false;
  EXPECT_FALSE(sink.Data("12345", &finished));
  EXPECT_FALSE(sink.Data("67890", &finished));
  EXPECT_TRUE(sink.Data("1", &finished).Is(ErrBadResponse()));
  EXPECT_EQ(sink.body, "1234567890");
  StringSink once(10);
  EXPECT_TRUE(once.Data(std::string(11, 'x'), &finished).Is(ErrBadResponse()));
}

TEST(Redaction, TokensNeverSurviveInAFailureText) {
  // 40 bytes with a "/" in them, so the escaped form differs from the plain one by "%2F"; "+" and
  // "=" are the same in both. Without such a byte the row with an address would not test the
  // escaped form.
  const std::string tok = "eyJhbGciOi.eyJzdWIiOi.c2ln_token_Zm9v+/=";
  struct {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"Authorization: Bearer " + tok + "\nHost: x", {tok}, "Authorization: Bearer [redacted]\nHost: x"},
      {tok + tok, {tok}, "[redacted][redacted]"},
      // As it appears in an address: path-escaped.
      {"GET /file/download/" + PathSegment(tok) + "/download/1", {tok}, "GET /file/download/[redacted]/download/1"},
      // Cut inside a copy where the reply stopped being read.
      {"token=" + tok.substr(0, 20), {tok}, "token=[redacted]"},
      // A tail shorter than 8 bytes is too short to tell from a word.
      {"ends with eyJhbG", {tok}, "ends with eyJhbG"},
      {"code=123456 sent", {"123456", ""}, "code=[redacted] sent"},
      {"no secret here", {tok, "other_token_x"}, "no secret here"},
      {"", {tok}, ""},
  };
  // In the row with two copies in a row, the second search starts at 10, right behind the first
  // mark, and finds the second copy there. The empty secret in another row must be skipped without
  // changing the text.
  for (const auto& c : cases) EXPECT_EQ(Redact(c.text, c.secrets), c.want) << c.text;
  // A batch upsert's per-task texts become sync problems the user sees.
  auto results = DecodeBatchResults(R"([{"id":"a","status":400,"error":"rejected )" + tok + R"("}])", {tok});
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].Error, "rejected [redacted]");
}

TEST(Splitter, RandomDocumentsMatchTheirElements) {
  // Seeded with a constant, so the 200 documents and their chunk borders are the same in each run.
  std::mt19937 rng(42);
  // The characters that give JSON its structure, mixed with plain ones. "é" is two bytes and they
  // are drawn one at a time, so half a character can appear; the splitter must pass such bytes on
  // unchanged.
  const std::string alphabet = "ab]}[{\",:\\ 0é";
  for (int doc = 0; doc < 200; ++doc) {
    std::vector<std::string> els;
    // May be 0, which gives "[]" and an empty list to compare with.
    int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      std::string s = "{\"k\":\"";
      int len = static_cast<int>(rng() % 40);
      for (int j = 0; j < len; ++j) {
        char c = alphabet[rng() % alphabet.size()];
        // Only the quote and the backslash need an escape to stay inside the string. The brackets
        // and commas go in bare, to be recognised as text and not as structure.
        if (c == '"' || c == '\\') s += '\\';
        s += c;
      }
      // Each element ends in a nested array, object and empty array, so real brackets follow the
      // ones in the string and the depth has to return to zero exactly.
      s += "\",\"n\":[" + std::to_string(rng() % 1000) + ",{\"d\":[]}]}";
      els.push_back(s);
    }
    std::string text = "[";
    for (size_t i = 0; i < els.size(); ++i) text += (i ? "," : "") + els[i];
    text += "]";
    SplitRun r = split(text, rng, 1 + rng() % 50);
    ASSERT_EQ(r.status, ArraySplitter::Status::kClosed);
    ASSERT_EQ(r.elements, els);
  }
}

TEST(Multipart, FieldsThenFileThenClose) {
  char path[] = "/tmp/nimbrel-mp-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // 70 times the size of the read buffer, so the file takes many calls of Read. The marked first
  // and last bytes would show a piece lost at either end.
  std::string content(70000, 'z');
  content[0] = 'A';
  content.back() = 'Z';
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // Writing left the offset at the end of the file. AddFilePart does not seek, so without this the
  // file part would come out empty.
  lseek(fd, 0, SEEK_SET);

  MultipartBody body("BOUNDARY");
  body.AddField("fid", "f1");
  // The quote in the name is escaped, since it stands in a header line. The line break in the
  // value stays as it is, because a value is content.
  body.AddField("na\"me", "v\r\nw");
  body.AddFilePart({{"Content-Disposition", "form-data; name=\"file\"; filename=\"a'b.txt\""},
                    {"Content-Type", "text/plain"}},
                   fd);
  body.Close();
  EXPECT_EQ(body.ContentType(), "multipart/form-data; boundary=BOUNDARY");

  std::string got;
  char buf[1000];
  // Read may return less than the buffer holds, as it does after each read from the file, so only
  // 0 marks the end. A negative result fails the test at once.
  for (;;) {
    long n = body.Read(buf, sizeof buf);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // The first boundary has no line break before it, the later ones do. That break belongs to the
  // boundary and not to the content before it.
  std::string want =
      "--BOUNDARY\r\nContent-Disposition: form-data; name=\"fid\"\r\n\r\nf1"
      "\r\n--BOUNDARY\r\nContent-Disposition: form-data; name=\"na\\\"me\"\r\n\r\nv\r\nw"
      "\r\n--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a'b.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n" +
      content + "\r\n--BOUNDARY--\r\n";
  EXPECT_EQ(got, want);

  // Sent again from the first byte after a rewind.
  ASSERT_TRUE(body.Rewind());
  std::string again;
  for (long n; (n = body.Read(buf, sizeof buf)) > 0;) again.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(again, want);
  // The body does not own the descriptor, so the test closes it, after the last read.
  close(fd);
  unlink(path);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  MultipartBody piped("B");
  piped.AddFilePart({}, p[0]);
  EXPECT_FALSE(piped.Rewind());  // a pipe cannot go back
  close(p[0]);
  close(p[1]);

  // A form without a file lies wholly in text segments, so InMemory gives the same bytes that Read
  // would stream.
  MultipartBody form("B");
  form.AddField("email", "a@b.c");
  form.Close();
  EXPECT_EQ(form.InMemory(), "--B\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\na@b.c\r\n--B--\r\n");

  std::string name = "x\"y\\z.zip";
  EXPECT_EQ(FormDisposition("file", &name), "form-data; name=\"file\"; filename=\"x\\\"y\\\\z.zip\"");
  std::string b = RandomBoundary();
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two values of 240 random bits do not coincide in practice, so an equal pair would mean that
  // the source of random bytes is not used.
  EXPECT_NE(b, RandomBoundary());
}

// Names and header values come from outside (an archive's name on disk, a
// task's file name): a CR, an LF or another control character in one never
// ends its header line; it is written as an escape inside a quoted string.
TEST(Multipart, ControlCharactersNeverReachAHeaderLine) {
  // Written out bare, this name would end its line, add a header, end the headers with a blank
  // line and begin a body of its own.
  std::string evil = "evil.zip\r\nX-Injected: yes\r\n\r\nINJECTED-BODY";
  EXPECT_EQ(FormDisposition("file", &evil),
            "form-data; name=\"file\"; filename=\"evil.zip\\r\\nX-Injected: yes\\r\\n\\r\\nINJECTED-BODY\"");
  std::string controls = std::string("a\0b\tc\x7f\x01" "d\xe2\x80\xa8", 11);
  EXPECT_EQ(FormDisposition("n\nm", &controls),
            "form-data; name=\"n\\nm\"; filename=\"a\\x00b\\tc\\x7f\\x01d\\u2028\"");

  MultipartBody body("B");
  body.AddField("na\r\nme", "value\r\nkept as it is");  // a field's value is its content
  // The descriptor -1 does no harm here, since InMemory only joins texts and does not read the
  // file.
  body.AddFilePart({{"Content-Disposition", FormDisposition("file", &evil)},
                    {"Content-Type", "text/plain\r\nX-Injected: yes"},
                    {"X-Plain", "a value without controls"}},
                   -1);
  const std::string head = body.InMemory();
  // Only the Content-Type value gains quotes, because it holds control characters. X-Plain is
  // written bare, and the Content-Disposition value is not quoted a second time, as its line
  // breaks are already escapes.
  EXPECT_EQ(head,
            "--B\r\nContent-Disposition: form-data; name=\"na\\r\\nme\"\r\n\r\nvalue\r\nkept as it is"
            "\r\n--B\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"evil.zip\\r\\nX-Injected: yes\\r\\n\\r\\n"
            "INJECTED-BODY\"\r\n"
            "Content-Type: \"text/plain\\r\\nX-Injected: yes\"\r\n"
            "X-Plain: a value without controls\r\n\r\n");
}

TEST(Multipart, ReadErrorIsReported) {
  MultipartBody body("B");
  body.AddFilePart({}, -1);  // not an open descriptor
  body.Close();
  char buf[100];
  long n = 0;
  // The first call copies the part's head, goes on to the file in the same call and fails there,
  // so -1 comes back at once and the copied bytes are not counted.
  while ((n = body.Read(buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(body.error());
}

TEST(Progress, ThrottledFirstAtOnceNeverAboveOne) {
  using Clock = ProgressThrottle::Clock;
  // The clock starts at its epoch, the same value that last_ has at first. The first report
  // therefore has to come from the reported_ flag; the time alone would look like no time passed.
  Clock::time_point now{};
  std::vector<double> got;
  // The test supplies the clock, so the interval can be tried at its exact edge without sleeping.
  ProgressThrottle p([&](double f) { got.push_back(f); }, 1000, std::chrono::milliseconds(200),
                     [&] { return now; });
  p.Add(100);  // the first read reports at once
  now += std::chrono::milliseconds(100);
  p.Add(100);
  now += std::chrono::milliseconds(100);
  p.Add(100);  // exactly 200 ms: not more than the interval
  now += std::chrono::milliseconds(1);
  p.Add(100);
  now += std::chrono::seconds(5);
  p.Add(700);  // the file grew: clamped to 1
  // Sent bytes also count when nothing is reported: at 201 ms they are 400 of 1000, which gives
  // 0.4. The last call brings 1100 of 1000, and 1.1 is cut to 1.0.
  EXPECT_THAT(got, ElementsAre(0.1, 0.4, 1.0));

  int calls = 0;
  // A total of 0 must give no report at all, as no fraction can be formed from it. A missing
  // function must be accepted as well.
  ProgressThrottle none([&](double) { ++calls; }, 0, std::chrono::milliseconds(200));
  none.Add(10);
  ProgressThrottle noFn(nullptr, 10, std::chrono::milliseconds(200));
  noFn.Add(10);
  EXPECT_EQ(calls, 0);
}

// A socket listening on a free port of 127.0.0.1; *port is that port.
int listenOnLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel for a free one. getsockname
  // then writes the chosen port back into the same structure, in network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  // The caller owns the descriptor and has to close it.
  return fd;
}

// A listening socket on 127.0.0.1 that never accepts: connections complete
// in the kernel and then hear nothing.
class SilentListener {
 public:
  // The backlog leaves room for the several connections that one test makes, since none is ever
  // taken off the queue.
  SilentListener() { fd_ = listenOnLoopback(16, &port_); }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  // Bound just long enough to learn a free port number, without listening, and closed before
  // returning. A connection to that port is then refused, so it should be used right away.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The op becomes part of error texts ("cannot test: ..."), and the bearer is a made-up word that a
// test can search for in them. A timeout of 0 sets no time limit.
Request get(std::string url, std::chrono::milliseconds timeout) {
  Request r;
  r.op = "test";
  r.url = std::move(url);
  r.timeout = timeout;
  r.bearer = "secret_token_value";
  return r;
}

// A process that never goes online never loads libcurl and its dependencies;
// the first transfer does. (First of the transport's tests: the library
// stays loaded once opened.)
TEST(Transport, LibcurlIsLoadedByTheFirstTransfer) {
  // The curl header is used here for its constants only, which does not link the library. If it
  // were loaded already, the checks below would prove nothing, so the test stops here.
  ASSERT_FALSE(base::testing::LibraryLoaded("libcurl")) << "this test program links libcurl itself";
  Transport tr;
  // Making a Transport must not load the library; only Do may.
  EXPECT_FALSE(base::testing::LibraryLoaded("libcurl"));
  StringSink sink(kJSONReplyLimit);
  Request refused = get("http://127.0.0.1:" + std::to_string(closedPort()) + "/x", std::chrono::seconds(10));
  base::Error e = tr.Do(base::Context::Background(), refused, sink);
  // The library has to be loaded even for a refused connection, so the cheapest failing transfer
  // is enough to show it.
  EXPECT_TRUE(e.Is(ErrOffline())) << e.text();
  EXPECT_TRUE(base::testing::LibraryLoaded("libcurl"));
}

TEST(Transport, RefusedAndTimedOutAreOffline) {
  Transport tr;
  StringSink sink(kJSONReplyLimit);
  // The 10 seconds are only an upper bound; a refusal comes back at once.
  Request refused = get("http://127.0.0.1:" + std::to_string(closedPort()) + "/api/v1/x", std::chrono::seconds(10));
  base::Error e = tr.Do(base::Context::Background(), refused, sink);
  EXPECT_TRUE(e.Is(ErrOffline())) << e.text();

  // A name that never resolves (the ".invalid" domain is reserved for it).
  Request unresolved = get("http://nimbrel-test.invalid/api/v1/x", std::chrono::seconds(10));
  e = tr.Do(base::Context::Background(), unresolved, sink);
  EXPECT_TRUE(e.Is(ErrOffline())) << e.text();

  SilentListener silent;
  // The connection is completed by the kernel, so this is a wait for a reply and not for a
  // connection. The 300 ms limit has to end it, as the listener stays silent.
  Request slow = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/x", std::chrono::milliseconds(300));
  e = tr.Do(base::Context::Background(), slow, sink);
  EXPECT_TRUE(e.Is(ErrOffline())) << e.text();

  // A stall limit on a request without a time-out.
  Request stalled = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/x", std::chrono::milliseconds(0));
  // With the timeout at 0 only the stall limit can end this request.
  stalled.stall = std::chrono::seconds(1);
  e = tr.Do(base::Context::Background(), stalled, sink);
  EXPECT_TRUE(e.Is(ErrOffline())) << e.text();

  // A malformed address is the platform's error, named by the operation.
  Request bad = get("http://[::1/x", std::chrono::seconds(1));
  e = tr.Do(base::Context::Background(), bad, sink);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e.Is(ErrOffline()));
  // Neither the address nor the bearer may appear in the error, since its text can be shown or
  // logged.
  EXPECT_EQ(e.text().find("::1"), std::string::npos) << e.text();
  EXPECT_EQ(e.text().find("secret"), std::string::npos) << e.text();
}

// Offline is every failure to get a reply at all; a reply that came but
// cannot be read, our own callbacks' stops and a request this machine
// cannot make are not.
TEST(Transport, OfflineMeansNoReplyCameBack) {
  struct {
    // An int and not the library's own type, so that the table can hold 100 and 101 as bare
    // numbers.
    int code;
    bool offline;
  } cases[] = {
      {CURLE_OK, false},
      {CURLE_COULDNT_RESOLVE_HOST, true},
      {CURLE_COULDNT_RESOLVE_PROXY, true},
      {CURLE_COULDNT_CONNECT, true},
      {CURLE_OPERATION_TIMEDOUT, true},
      {CURLE_SEND_ERROR, true},
      {CURLE_RECV_ERROR, true},
      {CURLE_GOT_NOTHING, true},
      {CURLE_PARTIAL_FILE, true},
      {CURLE_SEND_FAIL_REWIND, true},  // the connection dropped under a piped body
      {CURLE_HTTP2, true},
      {CURLE_HTTP2_STREAM, true},
      {CURLE_HTTP3, true},
      {CURLE_QUIC_CONNECT_ERROR, true},
      {CURLE_PROXY, true},
      {CURLE_SSL_CONNECT_ERROR, true},
      {CURLE_SSL_CIPHER, true},
      {CURLE_PEER_FAILED_VERIFICATION, true},
      {CURLE_SSL_SHUTDOWN_FAILED, true},
      {CURLE_SSL_INVALIDCERTSTATUS, true},
      {CURLE_SSL_ISSUER_ERROR, true},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, true},
      {CURLE_SSL_CLIENTCERT, true},
      {101, true},  // a code newer than this build's libcurl
      // A reply came.
      {CURLE_WEIRD_SERVER_REPLY, false},
      {CURLE_UNSUPPORTED_PROTOCOL, false},
      {CURLE_BAD_CONTENT_ENCODING, false},
      {CURLE_HTTP_RETURNED_ERROR, false},
      {CURLE_TOO_MANY_REDIRECTS, false},
      {CURLE_FILESIZE_EXCEEDED, false},
      {100, false},  // an oversized header (newer libcurl)
      // Our own callbacks.
      {CURLE_WRITE_ERROR, false},
      {CURLE_READ_ERROR, false},
      {CURLE_ABORTED_BY_CALLBACK, false},
      // Never sent: the request cannot be made here.
      {CURLE_URL_MALFORMAT, false},
      {CURLE_FAILED_INIT, false},
      {CURLE_OUT_OF_MEMORY, false},
      {CURLE_NOT_BUILT_IN, false},
      {CURLE_SSL_CACERT_BADFILE, false},
      {CURLE_SSL_CERTPROBLEM, false},
  };
  for (const auto& c : cases) EXPECT_EQ(OfflineCode(c.code), c.offline) << c.code;
}

// Accepts one connection on 127.0.0.1, reads the request's head, writes
// reply and closes.
class OneReplyServer {
 public:
  // The socket listens before the thread starts, so url() is usable once the constructor returns.
  // A client that connects before accept runs waits in the backlog.
  explicit OneReplyServer(std::string reply) {
    fd_ = listenOnLoopback(1, &port_);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // The head is read up to its blank line before the reply goes out. Closing a socket with
      // unread bytes can reset the connection, and the client might then lose the reply.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // An empty reply skips the write, and the client sees a connection closed without a byte.
      if (!reply.empty() && write(c, reply.data(), reply.size()) < 0) perror("write");
      close(c);
    });
  }
  ~OneReplyServer() {
    shutdown(fd_, SHUT_RDWR);  // ends an accept that no request reached
    // The thread must be over before the descriptor is closed, since it may still be using fd_ in
    // accept.
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Transport, AMalformedReplyIsNotOfflineACutOneIs) {
  Transport tr;
  // The difference is whether a reply arrived that makes no sense, or did not arrive in full. The
  // last row promises 100 bytes and sends 10, so the connection counts as lost.
  struct {
    const char* what;
    std::string reply;
    bool offline;
  } cases[] = {
      {"not HTTP at all", "hello there\r\n\r\n", false},
      {"a broken header", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", false},
      {"closed without a byte", "", true},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, because a server answers a single connection.
    OneReplyServer server(c.reply);
    StringSink sink(kJSONReplyLimit);
    Request r = get(server.url(), std::chrono::seconds(10));
    base::Error e = tr.Do(base::Context::Background(), r, sink);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Is(ErrOffline()), c.offline) << e.text();
    if (!c.offline) {
      // An unreadable reply is named by the request's op, "test", and not passed off as being
      // offline.
      EXPECT_THAT(e.text(), ::testing::StartsWith("cannot test: "));
    }
  }
}

TEST(Transport, CancelEndsAHungRequestAtOnce) {
  Transport tr;
  SilentListener silent;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // The binding is copied by name because C++17 does not let a lambda capture a structured binding
  // by reference.
  std::thread canceller([&, cancel = cancel] {
    // Gives the request time to connect and hang, so that the cancel meets a transfer under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  StringSink sink(kJSONReplyLimit);
  // The request's own limit is 30 seconds, so an end within one second can only come from the
  // cancel.
  Request r = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/x", std::chrono::seconds(30));
  auto t0 = std::chrono::steady_clock::now();
  base::Error e = tr.Do(ctx, r, sink);
  auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the checks, so the thread is over whatever they find.
  canceller.join();
  EXPECT_TRUE(e.Is(base::ErrCanceled())) << e.text();
  EXPECT_FALSE(e.Is(ErrOffline()));
  EXPECT_LT(took, std::chrono::seconds(1));

  // A caller's deadline is the caller's: its own error, not offline.
  auto [dctx, dcancel] = base::Context::Background().WithTimeout(std::chrono::milliseconds(200));
  e = tr.Do(dctx, r, sink);
  dcancel();
  EXPECT_TRUE(e.Is(base::ErrDeadlineExceeded())) << e.text();

  // An already cancelled context sends nothing.
  auto [cctx, ccancel] = base::Context::Background().WithCancel();
  ccancel();
  EXPECT_TRUE(tr.Do(cctx, r, sink).Is(base::ErrCanceled()));
}

}  // namespace
}  // namespace nimbrel::api::internal
