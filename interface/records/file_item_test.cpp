#include "records/file_item.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace nimbrel::ui {
namespace {

TEST(FileItem, DefaultsAndLenientKeys) {
  FileItem f = decodeOK<FileItem>(R"({"id":"f"})");
  FileItem want;
  want.id = "f";
  EXPECT_EQ(f, want);
  EXPECT_FALSE(f.pendingUploadPath.has_value());

  EXPECT_EQ(decodeOK<FileItem>(R"({"id":"f","size":1500.7})").size, 1500);
  EXPECT_EQ(decodeOK<FileItem>(R"({"id":"f","size":"2048"})").size, 0);
  EXPECT_EQ(decodeOK<FileItem>(R"({"id":"f","size":null,"pendingUploadPath":null})").size, 0);
  EXPECT_EQ(decodeOK<FileItem>(R"({"id":"f","pendingUploadPath":"/u/f/a.jpg"})").pendingUploadPath, "/u/f/a.jpg");
  EXPECT_NE(decodeError<FileItem>(R"({"name":"a.jpg"})"), "");
}

TEST(FileItem, LocalKeysAreNeverWritten) {
  FileItem f;
  f.id = "f";
  f.pendingUploadPath = "/tmp/x";
  f.localUpdatedAt = Date::fromSecs(5);
  Json j = toJson(f);
  EXPECT_EQ(j.size(), 12u);
  EXPECT_FALSE(j.contains("pendingUploadPath"));
  EXPECT_FALSE(j.contains("localUpdatedAt"));
}

TEST(FileItem, AbsentPathDiffersFromEmptyPath) {
  FileItem a, b;
  b.pendingUploadPath = QString();
  EXPECT_FALSE(a == b);
}

TEST(FileItem, ParsedMetadata) {
  auto meta = [](const char* text) {
    FileItem f;
    f.metadata = QString::fromUtf8(text);
    return f.parsedMetadata();
  };
  EXPECT_FALSE(meta("").has_value());
  EXPECT_EQ(meta("{}"), FileMetadata{});
  EXPECT_FALSE(meta("[1]").has_value());
  EXPECT_FALSE(meta("not json").has_value());
  std::optional<FileMetadata> m = meta(R"({"Latitude":52.5,"Longitude":13.4,"Altitude":30,"Timestamp":"later"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->latitude, 52.5);
  EXPECT_EQ(m->altitude, 30);
  EXPECT_FALSE(m->timestamp.has_value());
  EXPECT_EQ(meta(R"({"latitude":1})")->latitude, 0);  // keys are capitalised
  EXPECT_EQ(meta(R"({"Timestamp":"2025-01-01T00:00:00Z"})")->timestamp, Date::fromSecs(1735689600));
}

TEST(FileMetadata, EqualityAndHashing) {
  const FileMetadata base{1.5, 2.5, 3.5, Date::fromSecs(10)};
  expectEqualityAndHash(base, {FileMetadata{1.5, 2.5, 3.5, Date::fromSecs(10)}},
                        {{"latitude", {9, 2.5, 3.5, Date::fromSecs(10)}},
                         {"longitude", {1.5, 9, 3.5, Date::fromSecs(10)}},
                         {"altitude", {1.5, 2.5, 9, Date::fromSecs(10)}},
                         {"timestamp", {1.5, 2.5, 3.5, Date::fromSecs(11)}},
                         {"no timestamp", {1.5, 2.5, 3.5, std::nullopt}}});
  // Zero and negative zero are one coordinate; an absent time is not the epoch.
  expectEqualityAndHash(FileMetadata{}, {FileMetadata{-0.0, -0.0, -0.0, std::nullopt}},
                        {{"epoch timestamp", {0, 0, 0, noDate()}}});
}

TEST(FileKind, FromTheName) {
  struct Case {
    const char* name;
    FileKind want;
  } cases[] = {
      {"IMG_1.JPG", FileKind::Image},  {"clip.mp4", FileKind::Video},   {"song.mp3", FileKind::Audio},
      {"paper.pdf", FileKind::Pdf},    {"notes.txt", FileKind::Document}, {"letter.docx", FileKind::Document},
      {"sheet.xlsx", FileKind::Document}, {"mail.eml", FileKind::Document}, {"page.html", FileKind::Document},
      {"archive.zip", FileKind::Other}, {"README", FileKind::Other},     {"x.nosuchextension", FileKind::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileKind::rawValue(fileKind::forName(c.name)), fileKind::rawValue(c.want)) << c.name;
  }
  EXPECT_TRUE(fileKind::isPlayable(FileKind::Audio));
  for (FileKind k : {FileKind::Image, FileKind::Pdf, FileKind::Document, FileKind::Other}) {
    EXPECT_FALSE(fileKind::isPlayable(k));
  }
  EXPECT_EQ(fileKind::fromRaw("pdf"), FileKind::Pdf);
  EXPECT_FALSE(fileKind::fromRaw("PDF").has_value());
}

}  // namespace
}  // namespace nimbrel::ui
