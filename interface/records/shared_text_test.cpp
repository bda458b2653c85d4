#include "records/shared_text.h"

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "records/replies.h"

namespace nimbrel::ui {
namespace {

std::string longText(char which, size_t size) {
  std::string s = std::string("Name ") + which + " ";
  while (s.size() < size) s += "Lorem ipsum dolor sit amet ";
  s.resize(size);
  return s;
}

// Whatever the bytes, the text is the one QString::fromUtf8 decodes, and a
// second decode of the same long bytes is the same text, not a copy; texts
// that differ anywhere are never taken for each other.
TEST(SharedText, DecodesAsFromUtf8AndSharesOnlyEqualLongTexts) {
  const std::string base = longText('A', 200000);
  std::string lastByte = base;
  lastByte.back() = 'Z';
  std::string midByte = base;
  midByte[100000] = '#';
  std::string badUtf8 = base;
  badUtf8[5] = '\xC3';  // a lead byte without its continuation
  const std::string emoji = std::string("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA").append(base.substr(8));
  struct Case {
    const char* what;
    std::string bytes;
    bool shared;
  } cases[] = {
      {"a short name", "Buy milk", false},
      {"just under the bound", longText('S', kSharedTextFrom - 1), false},
      {"at the bound", longText('B', kSharedTextFrom), true},
      {"a long name", base, true},
      {"the same size, its last byte other", lastByte, true},
      {"the same size, a byte in the middle other", midByte, true},
      {"bad UTF-8", badUtf8, true},
      {"flags", emoji, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto size = static_cast<qsizetype>(c.bytes.size());
    const QString first = sharedText(c.bytes.data(), size);
    const QString second = sharedText(c.bytes.data(), size);
    EXPECT_EQ(first, QString::fromUtf8(c.bytes.data(), size));
    EXPECT_EQ(second, first);
    EXPECT_EQ(first.constData() == second.constData(), c.shared);
  }
  // Held at once, the four long texts of one size are four texts.
  const QString a = sharedText(base.data(), static_cast<qsizetype>(base.size()));
  const QString b = sharedText(lastByte.data(), static_cast<qsizetype>(lastByte.size()));
  const QString m = sharedText(midByte.data(), static_cast<qsizetype>(midByte.size()));
  EXPECT_EQ(a, QString::fromUtf8(base.data(), static_cast<qsizetype>(base.size())));
  EXPECT_EQ(b, QString::fromUtf8(lastByte.data(), static_cast<qsizetype>(lastByte.size())));
  EXPECT_EQ(m, QString::fromUtf8(midByte.data(), static_cast<qsizetype>(midByte.size())));
}

// A holder that edits its text gets its own; the other holders keep theirs.
// The table keeps a text only while someone else holds it.
TEST(SharedText, AnEditIsTheHoldersOwnAndTextsNoOneHoldsAreDropped) {
  const std::string bytes = longText('C', 300000);
  const auto size = static_cast<qsizetype>(bytes.size());
  const qsizetype before = sharedTextCount();
  std::optional<QString> row = sharedText(bytes.data(), size);
  QString draft = sharedText(bytes.data(), size);
  EXPECT_EQ(sharedTextCount(), before + 1);
  draft.prepend(QStringLiteral("Edited "));
  EXPECT_EQ(*row, QString::fromUtf8(bytes.data(), size));
  EXPECT_EQ(sharedText(bytes.data(), size).constData(), row->constData());
  row.reset();
  EXPECT_EQ(sharedTextCount(), before);
  EXPECT_EQ(draft, QStringLiteral("Edited ") + QString::fromUtf8(bytes.data(), size));
}

// The list's rows, read in one pass, and a later reply naming the same
// tasks read through the JSON tree (as the selected tasks are) hold one text.
TEST(SharedText, RepliesNamingTheSameTasksShareTheirLongNames) {
  const std::string name = longText('D', 500000);
  const std::string bytes = R"({"tasks":[{"id":"a","name":")" + name + R"("},{"id":"b","name":")" + name +
                            R"("}],"total":2})";
  std::optional<ListReply> rows;
  ASSERT_TRUE(readListReplyInOnePass(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())), rows));
  ASSERT_TRUE(rows && rows->tasks.size() == 2);
  ListReply again;
  read(Json::parse(bytes), again);
  ASSERT_EQ(again.tasks.size(), 2);
  EXPECT_EQ(rows->tasks[0].name, QString::fromStdString(name));
  EXPECT_EQ(rows->tasks[1].name.constData(), rows->tasks[0].name.constData());
  EXPECT_EQ(again.tasks[0].name.constData(), rows->tasks[0].name.constData());
  EXPECT_EQ(again.tasks[1].name, QString::fromStdString(name));
}

// Replies are read on several threads at once: however their decodes of one
// long text meet, every reader ends up holding the same text.
TEST(SharedText, ReadersDecodingOneTextAtOnceHoldOneText) {
  constexpr int kReaders = 6;
  for (int round = 0; round < 5; ++round) {
    const std::string bytes = longText(static_cast<char>('E' + round), 2000000);
    const auto size = static_cast<qsizetype>(bytes.size());
    std::vector<QString> got(kReaders);
    std::latch go(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] {
        go.arrive_and_wait();
        got[i] = sharedText(bytes.data(), size);
      });
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(got[0], QString::fromUtf8(bytes.data(), size));
    for (int i = 1; i < kReaders; ++i) EXPECT_EQ(got[i].constData(), got[0].constData()) << "round " << round;
  }
}

}  // namespace
}  // namespace nimbrel::ui
