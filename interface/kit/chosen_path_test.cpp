#include "kit/chosen_path.h"

#include <gtest/gtest.h>

namespace nimbrel::ui {
namespace {

// What a file dialog may answer, and the local file it names.
TEST(ChosenPathTest, FileURLsAndAbsolutePathsNameALocalFile) {
  struct Case {
    QUrl chosen;
    std::optional<QString> path;
  };
  const Case cases[] = {
      {QUrl::fromLocalFile("/home/me/out/sun.png"), QString("/home/me/out/sun.png")},
      {QUrl("file:///home/me/a%20b.png"), QString("/home/me/a b.png")},
      {QUrl("file://localhost/home/me/x.zip"), QString("/home/me/x.zip")},
      // Typed into a dialog that answers without a scheme.
      {QUrl("/home/me/out/sun.png"), QString("/home/me/out/sun.png")},
      {QUrl("/home/me/100%.png"), QString("/home/me/100%.png")},
      {QUrl("/home/me/notes #2?.txt"), QString("/home/me/notes #2?.txt")},
      {QUrl("/home/me/Übersicht.pdf"), QString("/home/me/Übersicht.pdf")},
      // No place on this computer.
      {QUrl("sun.png"), std::nullopt},
      {QUrl("out/sun.png"), std::nullopt},
      {QUrl("https://example.org/sun.png"), std::nullopt},
      {QUrl("file://server/share/sun.png"), std::nullopt},
      {QUrl(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chosenLocalPath(c.chosen), c.path) << c.chosen.toString().toStdString();
  }
}

}  // namespace
}  // namespace nimbrel::ui
