/*
 * Pins the exact results of the base library: error chains and formatting, time texts, JSON
 * checking and writing, cancellation, clocks, file writes, locks, library loading and digests.
 * Several tests run a table of inputs and expected results through one function, and where an
 * inverse or a second implementation exists they compare against that too. The file, context and
 * lock tests use real files, threads and short waits, and the library test needs libm.so.6 on the
 * system. Each test builds its own state, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>
#include <atomic>

#include "base/clock.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/library.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "base/testing/temp_dir.h"

namespace nimbrel::base {
namespace {

// A payload for typed errors: the next test attaches one to an error and looks it up by type
// through an outer wrapper.
struct Refusal {
  std::string message;
};

TEST(ErrorTest, WrappingKeepsIdentityAndTypedDetails) {
  const Error fixed = Error::Fixed("ruvel: the worker is not running");
  // %w prints the text of fixed and also links it as the cause, so Is can walk from the new error
  // back to it.
  Error wrapped = Errorf("%w: RuvelStart has not been called, or RuvelStop has", fixed);
  EXPECT_EQ(wrapped.text(), "ruvel: the worker is not running: RuvelStart has not been called, or RuvelStop has");
  EXPECT_TRUE(wrapped.Is(fixed));
  EXPECT_TRUE(Errorf("outer: %w", wrapped).Is(fixed));
  // Same text, different identity.
  EXPECT_FALSE(Error::New(fixed.text()).Is(fixed));
  // Fixed takes its identity from the record it has just made, so even two Fixed errors with equal
  // text do not match.
  EXPECT_FALSE(Error::Fixed(fixed.text()).Is(fixed));
  // %v prints without wrapping.
  EXPECT_FALSE(Errorf("no wrap: %v", fixed).Is(fixed));

  Error typed = Error::Typed("ruvel: worker refused the request: no", Refusal{"no"});
  // outer holds no Refusal of its own, so the lookup by type has to follow the cause to find the
  // one in typed.
  Error outer = Errorf("cannot read a %s request: %w", "tasks.get", typed);
  ASSERT_NE(outer.As<Refusal>(), nullptr);
  EXPECT_EQ(outer.As<Refusal>()->message, "no");
  EXPECT_EQ(fixed.As<Refusal>(), nullptr);
  // An empty Error means success and converts to false. That is why the tests below write
  // ASSERT_FALSE around calls that must succeed.
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Error().ok());
}

// Each row is formatted while the table is built, so the loop only compares. %q must escape
// control bytes, invalid UTF-8 and U+2028 but leave printable text such as Zürich alone, %% takes
// no argument, and a verb without an argument prints a MISSING mark instead of reading past the
// arguments.
TEST(ErrorTest, FormatVerbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("unsupported request type: %q", ""), "unsupported request type: \"\""},
      {Sprintf("%q", "a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\""},
      {Sprintf("%q", "Zürich €"), "\"Zürich €\""},
      {Sprintf("%q", std::string("\xff\xfe", 2)), "\"\\xff\\xfe\""},
      {Sprintf("%q", "\u2028"), "\"\\u2028\""},
      {Sprintf("%d items, %s, %v", 42, "x", true), "42 items, x, true"},
      {Sprintf("100%% of %d", -7), "100% of -7"},
      {Sprintf("%v", 0.5), "0.5"},
      {Sprintf("%s and %s", "one"), "one and %!s(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// error() may be called on a good result and is then the empty error; value_or falls back to its
// argument, here 9, when there is no value.
TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  EXPECT_TRUE(ok.error().ok());
  Result<int> bad = Error::New("broken");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "broken");
  EXPECT_EQ(bad.value_or(9), 9);
}

// Runs each time both ways, so writer and reader must agree. Trailing zeros of the fraction are
// dropped (250'000'000 ns is .25) and a zero fraction disappears, negative seconds count back from
// 1970 (-1 is 23:59:59 the day before), and the year 2000 row checks the leap day of a century
// divisible by 400.
TEST(TimeTest, FormatsAsTheCoreWritesTimes) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {Time::Epoch(), "1970-01-01T00:00:00Z"},
      {Time{1'772'323'200, 0}, "2026-03-01T00:00:00Z"},
      {Time{1'772'323'200, 250'000'000}, "2026-03-01T00:00:00.25Z"},
      {Time{1'772'323'200, 1}, "2026-03-01T00:00:00.000000001Z"},
      {Time{1'772'323'200, 123'456'789}, "2026-03-01T00:00:00.123456789Z"},
      {Time{-1, 0}, "1969-12-31T23:59:59Z"},
      {Time{-62'135'596'800, 0}, "0001-01-01T00:00:00Z"},
      {Time{64'060'588'800, 0}, "4000-01-01T00:00:00Z"},
      {Time{64'092'211'200, 0}, "4001-01-01T00:00:00Z"},
      {Time{-62'167'219'200, 0}, "0000-01-01T00:00:00Z"},
      {Time{253'402'300'799, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
      {Time{951'782'400, 0}, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.text);
    auto back = ParseRFC3339(c.text);
    // ASSERT rather than EXPECT, since the next line dereferences back and needs a value there.
    ASSERT_TRUE(back) << c.text << ": " << back.error().text();
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // Out of range years are clamped, never written with five digits.
  EXPECT_EQ(FormatRFC3339(Time{400'000'000'000, 0}), "9999-12-31T23:59:59.999999999Z");
}

// Offsets are taken off to reach UTC: 01:00 at +01:00 and 19:00 the day before at -05:00 are both
// the same midnight. Lower-case t and z are accepted, and a tenth fraction digit does not change
// the nanoseconds. The refused rows include 29 February in a common year, hour 24, second 60, a
// point without digits and an offset without its colon.
TEST(TimeTest, ParsesOffsetsAndRejectsMalformedTexts) {
  struct Case {
    const char* text;
    bool ok;
    Time want;
  } cases[] = {
      {"2026-03-01T01:00:00+01:00", true, Time{1'772'323'200, 0}},
      {"2026-02-28T19:00:00-05:00", true, Time{1'772'323'200, 0}},
      {"2026-03-01t00:00:00.5z", true, Time{1'772'323'200, 500'000'000}},
      {"2026-03-01T00:00:00.1234567891Z", true, Time{1'772'323'200, 123'456'789}},
      {"2026-03-01T00:00:00.000Z", true, Time{1'772'323'200, 0}},
      {"2026-03-01T00:00:00", false, {}},
      {"2026-03-01 00:00:00Z", false, {}},
      {"2026-02-29T00:00:00Z", false, {}},
      {"2026-13-01T00:00:00Z", false, {}},
      {"2026-03-01T24:00:00Z", false, {}},
      {"2026-03-01T00:00:60Z", false, {}},
      {"2026-03-01T00:00:00.Z", false, {}},
      {"2026-03-01T00:00:00+0100", false, {}},
      {"2026-03-01T00:00:00Zjunk", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // want means something only in rows that must parse, and r may be read only when it did parse.
    if (c.ok && r) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(TimeTest, ArithmeticSaturates) {
  Time t{1'000, 900'000'000};
  // The nanoseconds carry into the seconds: 1000.9 s + 0.2 s = 1001.1 s, with nsec brought back
  // below 1'000'000'000.
  EXPECT_EQ(t.Add(std::chrono::milliseconds(200)), (Time{1'001, 100'000'000}));
  EXPECT_EQ(t.Add(std::chrono::milliseconds(-1'000)), (Time{999, 900'000'000}));
  // Here the subtraction borrows: the nanosecond parts alone give -50 ms, and the one second
  // between the times makes that 950 ms.
  EXPECT_EQ(t.Sub(Time{999, 950'000'000}), std::chrono::milliseconds(950));
  const Duration kMax = Duration::max();
  Time far = Time{64'092'211'200, 0};
  EXPECT_EQ(far.Sub(Time::Epoch()), kMax);  // 2031 years do not fit in nanoseconds
  EXPECT_EQ(Time::Epoch().Sub(far), Duration::min());
  // Starts at half the int64 range of seconds and adds two of the longest durations; the sum must
  // stay a late time and not wrap to a negative one.
  Time huge = Time{std::numeric_limits<int64_t>::max() / 2, 0}.Add(kMax).Add(kMax);
  EXPECT_GE(huge, far);
  // IsSet holds for times after the epoch: one nanosecond past it counts, the epoch itself and
  // earlier times do not.
  EXPECT_TRUE((Time{0, 1}).IsSet());
  EXPECT_FALSE(Time::Epoch().IsSet());
  EXPECT_FALSE((Time{-5, 0}).IsSet());
  EXPECT_DOUBLE_EQ((Time{10, 500'000'000}).UnixSeconds(), 10.5);
}

TEST(JSONTest, CompactKeepsBytesAndRejectsInvalidText) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {" {\n \"a\" : [ 1 , 2.50 , -0 , 1e+3 ],\r\n\t\"b\":\"x y\\n\" } ", true, R"({"a":[1,2.50,-0,1e+3],"b":"x y\n"})"},
      {"60", true, "60"},
      {"\"Zürich\"", true, "\"Zürich\""},
      {"\"\\u00e9\\/\"", true, "\"\\u00e9\\/\""},
      {"[ ]", true, "[]"},
      {"{ }", true, "{}"},
      {"null", true, "null"},
      {"12345678901234567890123", true, "12345678901234567890123"},
      {"", false, ""},
      {"   ", false, ""},
      {"{\"a\":1,}", false, ""},
      {"[1,]", false, ""},
      {"01", false, ""},
      {"1.", false, ""},
      {"{\"a\" 1}", false, ""},
      {"{1:2}", false, ""},
      {"[1] [2]", false, ""},
      {"\"tab\there\"", false, ""},
      {"\"\\x41\"", false, ""},
      {"\"\\u12\"", false, ""},
      {std::string("\"\xc3\x28\""), false, ""},
      {std::string("\"\xed\xa0\x80\""), false, ""},
      {"nul", false, ""},
      {"[", false, ""},
      {"{\"a\":[}", false, ""},
  };
  for (const auto& c : cases) {
    auto r = CompactJSON(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(ValidJSON(c.in), c.ok) << c.in;
    if (c.ok && r) {
      EXPECT_EQ(*r, c.want);
    }
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().text().rfind("invalid JSON at offset ", 0), 0u) << r.error().text();
    }
    // The in-place check agrees: the same error, and "compact" exactly when
    // compacting would change nothing.
    bool compact = false;
    Error checked = CheckJSON(c.in, &compact);
    // CheckJSON returns an Error, so !checked is true for a valid text.
    EXPECT_EQ(!checked, c.ok) << c.in;
    if (!c.ok && !r) {
      EXPECT_EQ(checked.text(), r.error().text());
    }
    if (c.ok && r) {
      // For example, "null" must report compact, while "[ ]" must not, because it shortens to
      // "[]".
      EXPECT_EQ(compact, *r == c.in) << c.in;
    }
  }
  // Nesting depth is bounded. Both texts are balanced, yet 20000 levels are refused and 5000 pass,
  // so the limit must stay between the two.
  std::string deep(20000, '[');
  EXPECT_FALSE(ValidJSON(deep + std::string(20000, ']')));
  std::string ok(5000, '[');
  EXPECT_TRUE(ValidJSON(ok + std::string(5000, ']')));
}

TEST(JSONTest, StringWriterEscapesAndRepairsUTF8) {
  EXPECT_EQ(JSONString("plain <&> text"), "\"plain <&> text\"");
  EXPECT_EQ(JSONString("q\"b\\\b\f\n\r\t\x01\x1f"), "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\"");
  EXPECT_EQ(JSONString("Äpfel €𝄞"), "\"Äpfel €𝄞\"");
  // The literals are split so that b is not read as one more hex digit of the escape before it.
  // The stray FF and the lone lead byte C3 each become one U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(JSONString(std::string("a\xff" "b\xc3", 4)), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  // A cut-off three-byte sequence is replaced byte by byte: two bytes in, two replacement
  // characters out.
  EXPECT_EQ(ValidUTF8(std::string("\xe2\x82", 2)), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(IsValidUTF8("Äpfel"));
  // C0 80 is an overlong form of NUL, which UTF-8 forbids.
  EXPECT_FALSE(IsValidUTF8(std::string("\xc0\x80", 2)));
  // The explicit length 3 keeps the NUL inside the string; without it the constructor would stop
  // after the first byte.
  EXPECT_TRUE(ValidJSON(JSONString(std::string("\x80\x00x", 3))));
}

// Plain digits are used from 1e-6 up to below 1e21 and exponent form outside that range, so 1e20
// is written out and 1e-7 is not. Exponents carry no padding zero, minus zero keeps its sign, and
// 0.1 + 0.2 shows that enough digits are written to tell neighbouring doubles apart.
TEST(JSONTest, DoublesAreWrittenAsGoWritesThem) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},          {-0.0, "-0"},       {52.52, "52.52"},         {13.405, "13.405"},
      {1e20, "100000000000000000000"},       {1e21, "1e+21"},          {0.000001, "0.000001"},
      {1e-7, "1e-7"},    {1.5e-10, "1.5e-10"}, {-122.4194, "-122.4194"}, {3.0, "3"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJSONDouble(out, c.v));
    EXPECT_EQ(out, c.want);
  }
  // JSON has no NaN or infinity. The call must return false and append nothing, so the text a
  // caller has built so far is unharmed.
  std::string out;
  EXPECT_FALSE(AppendJSONDouble(out, std::nan("")));
  EXPECT_FALSE(AppendJSONDouble(out, INFINITY));
  EXPECT_TRUE(out.empty());
}

TEST(ContextTest, CancellationReachesChildrenAndWaits) {
  auto [parent, cancelParent] = Context::Background().WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  EXPECT_FALSE(child.Done());
  // The pause makes it likely that the main thread is already waiting when the cancel arrives; the
  // expected results are the same if it comes first.
  std::thread t([&, cancel = cancelParent] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  // Nobody notifies cv and the predicate stays false, so only the stop request passed from parent
  // to child can end the wait below.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(mu);
  EXPECT_FALSE(child.Wait(cv, lk, [] { return false; }));  // returns on cancellation
  t.join();
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_TRUE(parent.Done());
  cancelChild();  // idempotent
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineEndsSleep) {
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(10));
  // The 10 ms deadline must cut the 30 s sleep short, which SleepFor reports as false.
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(30)));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  // A child cannot outlive its parent's deadline.
  auto [child, cancelChild] = ctx.WithTimeout(std::chrono::hours(1));
  // ctx has already expired and the child takes the earlier deadline, so it is done from birth in
  // spite of its one-hour timeout.
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Context::Background().SleepFor(std::chrono::milliseconds(1)));
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(Time{100, 0});
  EXPECT_EQ(clock.Now(), (Time{100, 0}));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(clock.Now(), (Time{105, 0}));
  // The real clock cannot be compared with an exact value, so it is held only against a moment
  // already past.
  EXPECT_GT(SystemClock().Now().sec, 1'700'000'000);
}

TEST(FileTest, AtomicWriteReplacesWholeFilePrivately) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same moment apart, and remove_all clears what an earlier
  // run with the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("nimbrel-base-" + std::to_string(getpid()));
  fs::remove_all(dir);
  ASSERT_FALSE(MkdirAll((dir / "a" / "b").string(), 0700));
  std::string path = (dir / "a" / "b" / "settings.json").string();
  ASSERT_FALSE(WriteFileAtomic(path, "first"));
  // The target exists by now, so this write replaces it; the content read back must be the second
  // text alone.
  ASSERT_FALSE(WriteFileAtomic(path, "second, longer"));
  auto content = ReadFile(path);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "second, longer");
  // Nothing but the file itself is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a" / "b"), fs::directory_iterator()), 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The writes above pass no mode, so this checks the default:
  // read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A write into a missing directory fails and names the step.
  Error err = WriteFileAtomic((dir / "missing" / "x").string(), "x");
  ASSERT_TRUE(err);
  // The phrase starts in lower case because ErrnoText lowers the first letter of the system's
  // message.
  EXPECT_NE(err.text().find("no such file or directory"), std::string::npos) << err.text();
  EXPECT_FALSE(ReadFile((dir / "nope").string()));
  fs::remove_all(dir);
}

// Writers of one file at the same moment (a settings change from two
// requests, two processes) each leave a complete file: every read sees one of
// the versions written, whole, and every write succeeds.
TEST(FileTest, ConcurrentAtomicWritesNeverTear) {
  nimbrel::base::testing::TempDir dir("file");
  const std::string path = dir.Path("settings.json");
  constexpr int kWriters = 6, kRounds = 60;
  std::atomic<int> failed{0}, torn{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it while the thread runs; path and
    // the counters are shared by reference.
    writers.emplace_back([&, w] {
      // Each writer's text has a length and a letter of its own.
      const std::string text(4000 + 997 * w, static_cast<char>('a' + w));
      for (int i = 0; i < kRounds; ++i) {
        // A returned Error is true on failure. The counters are atomic because all six writers may
        // raise them at once.
        if (WriteFileAtomic(path, text)) ++failed;
        auto got = ReadFile(path);
        // The first letter names the writer and so the length its text must have: 'c' is w = 2,
        // which gives 4000 + 997 * 2 = 5994 bytes. Another size, or a second letter anywhere,
        // means the read saw a mix of versions.
        if (!got || got->empty() || got->size() != 4000 + 997 * static_cast<size_t>(got->front() - 'a') ||
            got->find_first_not_of(got->front()) != std::string::npos) {
          ++torn;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // After 6 * 60 = 360 writes the target is the only entry; a temporary file left behind would
  // raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace nimbrel::base

namespace nimbrel::base {
namespace {

TEST(MutexTest, CondVarWakesOnPredicateAndOnCancel) {
  Mutex mu;
  CondVar cv;
  bool ready = false;  // guarded by mu
  std::thread t([&] {
    // ready changes under the lock, so the waiter cannot find it false and then miss the
    // notification before it sleeps.
    MutexLock l(mu);
    ready = true;
    cv.NotifyAll();
  });
  {
    MutexLock l(mu);
    // Must work in either thread order: if ready is already set, no notification is still to come
    // and the predicate alone has to end the wait. While it sleeps, mu must be free or the other
    // thread could never set ready.
    cv.Wait(mu, [&] { return ready; });
    EXPECT_TRUE(ready);
  }
  t.join();

  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread c([stop = cancel] { stop(); });
  {
    MutexLock l(mu);
    // The predicate never holds and nobody notifies, so cancellation has to wake the wait, which
    // then returns the predicate's false.
    EXPECT_FALSE(cv.Wait(ctx, mu, [] { return false; }));
    EXPECT_TRUE(ctx.Done());
  }
  c.join();

  MutexLock l(mu);
  l.Unlock();
  // TryLock succeeds only if Unlock gave the mutex up at once, not at the end of the scope. The
  // hold gained here is returned before l locks again.
  if (mu.TryLock()) {  // the scope really let go
    mu.Unlock();
  } else {
    ADD_FAILURE() << "MutexLock::Unlock left the mutex held";
  }
  // The same scope object can take the mutex again after an early Unlock.
  l.Lock();
}

TEST(LibraryTest, OpensOnDemandAndNamesWhatIsMissing) {
  // Sym pairs a symbol's name with the function pointer that OpenLibrary fills in.
  double (*cosine)(double) = nullptr;
  ASSERT_FALSE(OpenLibrary("libm.so.6", {Sym("cos", cosine)})) << "libm";
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);

  Error e = OpenLibrary("libnimbrel-no-such-library.so.1", {Sym("cos", cosine)});
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("libnimbrel-no-such-library.so.1"), std::string::npos) << e.text();

  // One missing symbol fails the whole table: no slot is left half filled.
  double (*sine)(double) = nullptr;
  // sin does exist in libm, so a loader that stored addresses as it went would leave sine set.
  // Both slots must end null, even cosine, which the first call in this test had filled.
  e = OpenLibrary("libm.so.6", {Sym("sin", sine), Sym("nimbrel_no_such_symbol", cosine)});
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("nimbrel_no_such_symbol"), std::string::npos) << e.text();
  EXPECT_EQ(sine, nullptr);
  EXPECT_EQ(cosine, nullptr);
}

TEST(DigestTest, Sha256MatchesLibcryptoAtEveryLengthAroundTheBlocks) {
  auto hex = [](const std::array<uint8_t, 32>& md) {
    std::string s;
    // Writes two digits for each byte, high half first: 0xe3 becomes "e3".
    for (uint8_t b : md) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
    return s;
  };
  // Published test vectors: the empty text, "abc", and the two-block one.
  EXPECT_EQ(hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // The short form is the first 8 digest bytes, so the first 16 hex digits of the "abc" digest
  // above.
  EXPECT_EQ(ShortDigest("abc"), "ba7816bf8f01cfea");

  // Every length from 0 to 300 bytes (the padding's one- and two-block
  // cases at 55, 56, 63, 64 ... included), against libcrypto.
  std::string text;
  // text holds exactly n bytes at the start of each round: it is checked first and then grown by
  // one.
  for (int n = 0; n <= 300; ++n) {
    std::array<uint8_t, 32> want;
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), want.data());
    ASSERT_EQ(hex(Sha256(text)), hex(want)) << "length " << n;
    // A fixed pattern (7, 138, 13 and so on) varies the bytes yet makes each failure repeatable.
    text.push_back(static_cast<char>((n * 131 + 7) & 0xff));
  }
}

}  // namespace
}  // namespace nimbrel::base
