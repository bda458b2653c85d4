// For the thumbnail tests: a shared cache and one registered thumbnailer
// of their own, in a temporary folder. The thumbnailer is a small script
// for video/mp4 files that writes each argument it gets on a line of
// calls.log (a run ends with "---"), fails for inputs whose name holds
// "broken", and otherwise outputs a 40 × 30 green picture.
#pragma once

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "environment/system_thumbnailer.h"

namespace nimbrel::ui::testing {

struct FakeThumbnailer {
  QTemporaryDir dir;

  FakeThumbnailer() {
    QDir(dir.path()).mkpath("entries");
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::green);
    EXPECT_TRUE(picture.save(dir.filePath("picture.png")));
    const QString script = dir.filePath("fake-thumbnailer");
    QFile s(script);
    EXPECT_TRUE(s.open(QIODevice::WriteOnly));
    s.write("#!/bin/sh\n"
            "here=$(dirname \"$0\")\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$here/calls.log\"; done\n"
            "echo --- >> \"$here/calls.log\"\n"
            "case \"$3\" in *broken*) exit 1;; esac\n"
            "cp \"$here/picture.png\" \"$4\"\n");
    s.close();
    s.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile entry(dir.filePath("entries/fake.thumbnailer"));
    EXPECT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Thumbnailer Entry]\nTryExec=" + script.toUtf8() + "\nExec=\"" + script.toUtf8() +
                "\" -s %s \"%i\" %o\nMimeType=video/mp4;\n");
  }

  SystemThumbnailer::Options options() const {
    SystemThumbnailer::Options o;
    o.cacheRoot = dir.filePath("cache/thumbnails");
    o.entryDirs = {dir.filePath("entries")};
    return o;
  }
  std::shared_ptr<const SystemThumbnailer> make() const { return std::make_shared<const SystemThumbnailer>(options()); }

  // The runs so far, each its list of arguments.
  QList<QStringList> calls() const {
    QFile f(dir.filePath("calls.log"));
    QList<QStringList> out;
    if (!f.open(QIODevice::ReadOnly)) return out;
    QStringList run;
    for (const QByteArray& line : f.readAll().split('\n')) {
      if (line == "---") {
        out << run;
        run.clear();
      } else if (!line.isEmpty()) {
        run << QString::fromUtf8(line);
      }
    }
    return out;
  }
};

}  // namespace nimbrel::ui::testing
