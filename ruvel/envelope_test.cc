#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ruvel/envelope.h"
#include "ruvel/stream.h"

namespace ruvel {
namespace {

using nimbrel::base::Error;
using nimbrel::base::Errorf;
using nimbrel::base::Result;

TEST(EnvelopeTest, WritesKeysInOrderAndOmitsEmptyFields) {
  struct Case {
    Envelope env;
    const char* want;
  } cases[] = {
      {{}, "{}"},
      {{"", 7, "tasks.get", R"({"id":"a"})", "", ""}, R"({"id":7,"n":"tasks.get","p":{"id":"a"}})"},
      {{"reply", 7, "", "[1,2]", "", ""}, R"({"t":"reply","id":7,"p":[1,2]})"},
      {{"reply", 7, "", "", "that task no longer exists", ""}, R"({"t":"reply","id":7,"e":"that task no longer exists"})"},
      {{"event", 0, "", R"({"ready":true})", "", ""}, R"({"t":"event","p":{"ready":true}})"},
      {{"reply", 3, "n", "null", "e", "refused"}, R"({"t":"reply","id":3,"n":"n","p":null,"e":"e","c":"refused"})"},
      {{"", UINT64_MAX, "", "", "", ""}, R"({"id":18446744073709551615})"},
      // Texts are escaped; invalid UTF-8 becomes U+FFFD, so a line is always valid.
      {{"", 1, "a\"b\nc", "", std::string("bad \xff byte"), ""}, "{\"id\":1,\"n\":\"a\\\"b\\nc\",\"e\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeEnvelope(c.env), c.want);
}

TEST(EnvelopeTest, ReadsLinesLeniently) {
  struct Case {
    const char* line;
    Envelope want;
  } cases[] = {
      {R"({"id":7,"n":"tasks.get","p":{"id":"a"}})", {"", 7, "tasks.get", R"({"id":"a"})", "", ""}},
      // Insignificant white space in the payload is dropped, nothing else.
      {R"( { "p" : { "a" : [ 1 , 2.50 ] , "b" : "x y" } , "id" : 2 } )", {"", 2, "", R"({"a":[1,2.50],"b":"x y"})", "", ""}},
      // Unknown keys are ignored, whatever they hold.
      {R"({"x":{"deep":[1,{"y":"}]"}]},"id":1,"zz":null,"n":"a"})", {"", 1, "a", "", "", ""}},
      // Keys match regardless of letter case; a repeated key takes its later value.
      {R"({"T":"reply","ID":3,"N":"x","n":"y"})", {"reply", 3, "y", "", "", ""}},
      {R"({"t":"event","T":"reply"})", {"reply", 0, "", "", "", ""}},
      // null leaves a text empty and is kept as a payload.
      {R"({"t":null,"id":null,"n":null,"p":null})", {"", 0, "", "null", "", ""}},
      {R"({"t":"reply","id":18446744073709551615,"e":"no","c":"refused"})", {"reply", UINT64_MAX, "", "", "no", "refused"}},
      {R"({"n":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \t"})", {"", 0, "café 😀 \"q\" \\ / \t", "", "", ""}},
      // A lone surrogate becomes U+FFFD.
      {R"({"n":"a\ud800b"})", {"", 0, "a\xEF\xBF\xBD" "b", "", "", ""}},
  };
  for (const auto& c : cases) {
    Result<Envelope> got = ParseEnvelope(c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().text();
    EXPECT_EQ(got->Kind, c.want.Kind) << c.line;
    EXPECT_EQ(got->ID, c.want.ID) << c.line;
    EXPECT_EQ(got->Name, c.want.Name) << c.line;
    EXPECT_EQ(got->Payload, c.want.Payload) << c.line;
    EXPECT_EQ(got->Error, c.want.Error) << c.line;
    EXPECT_EQ(got->Code, c.want.Code) << c.line;
  }
}

TEST(EnvelopeTest, RejectsLinesThatAreNotEnvelopesWithoutQuotingThem) {
  const char* lines[] = {
      "",
      "   ",
      "null",
      "[]",
      R"("SECRET-4711")",
      R"({"id":-1,"p":"SECRET-4711"})",
      R"({"id":1.5,"p":"SECRET-4711"})",
      R"({"id":1e3,"p":"SECRET-4711"})",
      R"({"id":18446744073709551616,"p":"SECRET-4711"})",
      R"({"id":"7","p":"SECRET-4711"})",
      R"({"t":5,"p":"SECRET-4711"})",
      R"({"n":["SECRET-4711"]})",
      R"({"id":1,"p":{"code":"SECRET-4711"})",
      R"({"id":1,"p":"SECRET-4711"} trailing)",
      "{\"n\":\"SECRET-4711\xff\"}",
  };
  for (const char* line : lines) {
    Result<Envelope> got = ParseEnvelope(line);
    ASSERT_FALSE(got) << line;
    EXPECT_EQ(got.error().text().find("SECRET"), std::string::npos) << got.error().text();
  }
}

TEST(EnvelopeTest, TrustedReadingAgreesOnWrittenLinesAndChecksTheRest) {
  // Lines as the worker writes them: read back field for field, payloads
  // whose strings hold quotes, backslash runs and brackets included.
  const Envelope written[] = {
      {"reply", 7, "", R"({"tasks":[{"name":"a\"}b","note":"c\\"},{"x":"\\\"]"}],"total":2})", "", ""},
      {"reply", 8, "", R"(["\\","}",{"k":[]},"\u00e9\ud83d\ude00"])", "", ""},
      {"reply", 9, "", "", "the \"task\" \n is gone \\", "refused"},
      {"event", 0, "", R"({"ready":true,"notice":"a\\\\\"b"})", "", ""},
      {"reply", UINT64_MAX, "na\"me", "null", "", ""},
      {"", 3, "tasks.get", R"("just a string with \" and }")", "", ""},
      {"reply", 4, "", "1234.5e-3", "", ""},
  };
  for (const Envelope& env : written) {
    std::string line = EncodeEnvelope(env);
    Envelope copy = env;
    EXPECT_EQ(TakeEnvelopeLine(std::move(copy)), line + "\n");
    Result<Envelope> got = ParseTrustedEnvelope(line);
    ASSERT_TRUE(got) << line << ": " << got.error().text();
    Result<Envelope> checked = ParseEnvelope(line);
    ASSERT_TRUE(checked) << line;
    for (const Envelope* e : {&*got, &*checked}) {
      EXPECT_EQ(e->Kind, env.Kind) << line;
      EXPECT_EQ(e->ID, env.ID) << line;
      EXPECT_EQ(e->Name, env.Name) << line;
      EXPECT_EQ(e->Payload, env.Payload) << line;
      EXPECT_EQ(e->Error, env.Error) << line;
      EXPECT_EQ(e->Code, env.Code) << line;
    }
  }
  // Anything out of the writer's shape is read by ParseEnvelope: white space
  // is dropped, and broken lines are refused with its errors.
  Result<Envelope> spaced = ParseTrustedEnvelope(R"( {"id" : 2, "p" : [1, 2]} )");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->ID, 2u);
  EXPECT_EQ(spaced->Payload, "[1,2]");
  const char* broken[] = {
      "",
      "}",
      R"({"t":"reply","id":1,"p":[1,2})",
      R"({"t":"reply","id":1,"p":"open})",
      R"({"t":"reply","id":1,"p":})",
      R"({"t":"reply","id":1,"e":"bad \x"})",
      R"({"t":"reply","id":1,"e":"a\"})",
      "{\"t\":\"reply\",\"n\":\"x\xff\"}",
      R"({"t":"reply","id":1}})",
      R"({"t":"reply","id":1,})",
      R"({"t":"reply" "id":1})",
      R"({"t":"reply","id":-1})",
      R"({"t":5})",
  };
  for (const char* line : broken) {
    Result<Envelope> got = ParseTrustedEnvelope(line);
    ASSERT_FALSE(got) << line;
    Result<Envelope> checked = ParseEnvelope(line);
    ASSERT_FALSE(checked) << line;
    EXPECT_EQ(got.error().text(), checked.error().text()) << line;
  }
}

TEST(EnvelopeTest, ErrorCodes) {
  Error notRunning = Errorf("%w: RuvelStart has not been called, or RuvelStop has", ErrNotRunning());
  EXPECT_EQ(notRunning.text(), "ruvel: the worker is not running: RuvelStart has not been called, or RuvelStop has");
  Error remote = NewRemoteError("the task needs a name");
  EXPECT_EQ(remote.text(), "ruvel: worker refused the request: the task needs a name");
  ASSERT_NE(remote.As<RemoteError>(), nullptr);
  EXPECT_EQ(remote.As<RemoteError>()->Message, "the task needs a name");
  EXPECT_EQ(ErrorCode(remote), "refused");
  EXPECT_EQ(ErrorCode(Errorf("outer: %w", remote)), "refused");
  EXPECT_EQ(ErrorCode(notRunning), "not_running");
  EXPECT_EQ(ErrorCode(Errorf("%w (process 12)", ErrAlreadyRunning())), "already_running");
  EXPECT_EQ(ErrorCode(Error::New("ruvel: the worker is not running")), "failed");
  // A refusal is looked for before the fixed errors.
  EXPECT_EQ(ErrorCode(Error::Wrap("x", Error::Typed("y", RemoteError{"z"}))), "refused");
}

// Serves a string in chunks of a fixed size, like a pipe.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

std::vector<std::string> readAll(const std::string& data, size_t chunk, bool skipLong, Error* err, uint64_t* skipped) {
  ChunkReader r(data, chunk);
  LineReader lines(r, kInitialBuffer, kMaxLine, skipLong);
  std::vector<std::string> out;
  std::string_view line;
  while (lines.Next(&line)) {
    if (!lines.Truncated()) out.emplace_back(line);
  }
  *err = lines.Err();
  *skipped = lines.Skipped();
  return out;
}

TEST(FramingTest, SplitsLines) {
  struct Case {
    std::string data;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},       // CR before LF dropped; last line without LF counts
      {"a\r", {"a"}},               // also on the last line
      {"a\rb\n", {"a\rb"}},         // a CR elsewhere stays
      {"\n\r\n", {"", ""}},         // empty lines are lines (the readers skip them)
      {"x\n\ny", {"x", "", "y"}},
  };
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    for (const auto& c : cases) {
      Error err;
      uint64_t skipped;
      EXPECT_EQ(readAll(c.data, chunk, false, &err, &skipped), c.want) << "chunk " << chunk;
      EXPECT_FALSE(err);
    }
  }
}

TEST(FramingTest, CapBoundaries) {
  const std::string longest(kMaxLine - 1, 'a');  // 16,777,215 bytes: fits with its line feed
  const std::string over(kMaxLine, 'b');         // 16,777,216 bytes: does not
  Error err;
  uint64_t skipped;

  std::vector<std::string> got = readAll("x\n" + longest + "\nok\n", 1 << 20, false, &err, &skipped);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].size(), kMaxLine - 1);
  EXPECT_EQ(got[2], "ok");
  EXPECT_FALSE(err);

  // The longest line also fits when it is the last, without a line feed.
  got = readAll(longest, 1 << 20, false, &err, &skipped);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(err);

  // One byte more ends the reading for good.
  got = readAll("x\n" + over + "\nok\n", 1 << 20, false, &err, &skipped);
  EXPECT_EQ(got, std::vector<std::string>{"x"});
  EXPECT_TRUE(err.Is(ErrLineTooLong()));

  // Skipping readers read through to the line feed and go on.
  got = readAll("x\n" + over + "\nok\r\n" + over + over + "\n" + longest + "\nend", 1 << 20, true, &err, &skipped);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "x");
  EXPECT_EQ(got[1], "ok");
  EXPECT_EQ(got[2].size(), kMaxLine - 1);
  EXPECT_EQ(got[3], "end");
  EXPECT_EQ(skipped, 2u);
  EXPECT_FALSE(err);
}

TEST(PipeTest, WritesWaitForTheReader) {
  Pipe p = NewPipe();
  std::atomic<bool> returned{false};
  Error writeErr;
  std::thread writer([&] {
    writeErr = p.writer->Write("hello");
    returned = true;
  });
  char buf[8];
  Result<size_t> n = p.reader->Read(buf, 2);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "he");
  EXPECT_FALSE(returned.load()) << "the write returned before its bytes were read";
  n = p.reader->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "llo");
  writer.join();
  EXPECT_FALSE(writeErr);

  // Closing the writing end wakes a blocked write with an error and ends the
  // reader's stream.
  std::thread blocked([&] { writeErr = p.writer->Write("never read"); });
  while (true) {  // until the write is waiting on the pipe
    n = p.reader->Read(buf, 1);
    ASSERT_TRUE(n);
    if (*n == 1) break;
  }
  p.writer->Close();
  blocked.join();
  EXPECT_TRUE(writeErr.Is(ErrClosedPipe()));
  n = p.reader->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  // Closing the reading end fails every write.
  Pipe q = NewPipe();
  q.reader->Close();
  EXPECT_TRUE(q.writer->Write("x").Is(ErrClosedPipe()));
}

}  // namespace
}  // namespace ruvel
