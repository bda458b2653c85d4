// PNG pictures handed to a decoder with their text bounded.
//
// A PNG may carry any number of text chunks (tEXt, zTXt, iTXt), and Qt's PNG
// reader reads and inflates every one of them while it reads the picture's
// header, before its size is known: twenty chunks of a few KB of compressed
// zeros take gigabytes. The pixels never depend on them. So before a decoder
// sees a PNG, its chunk list is walked here, as the decoder walks it (the
// length and type of each chunk; the pixels are never read): text chunks are
// kept, in order, while all those kept hold at most kMaxPngTextBytes once
// inflated; any other one is left out of what the decoder reads. (A shared
// thumbnail's keys, the only text the app reads, are far smaller.) Bytes
// that are no PNG pass as they are.
//
// Any thread.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>

namespace nimbrel::ui {

// The most bytes a PNG's text chunks may hold together, once inflated
// (keywords included): far more than a thumbnail's keys or a photo's usual
// notes, little to inflate.
inline constexpr qint64 kMaxPngTextBytes = 64 * 1024;

// Whether head, the start of some bytes, is a PNG's signature.
bool isPng(const QByteArray& head);

// Whether a decoder may be handed bytes as they are: no PNG, or a PNG whose
// text chunks all fit maxTextBytes together (drawings hold their pictures
// this way: those are refused rather than changed).
bool pngTextWithinBound(const QByteArray& bytes, qint64 maxTextBytes = kMaxPngTextBytes);

// What a decoder is to read of device (open for reading, at its start, able
// to seek: a file or a buffer): device itself when it is no PNG or its text
// fits maxTextBytes, else a device over it (owning it, open, able to seek)
// that reads the PNG without the text chunks past the bound. The same is
// done with a chunk that says it holds more than there is (the decoder
// would set that much memory aside, up to 2 GB, before finding the end): it
// is left out with all that follows, unless it holds the picture's data.
// Null when device cannot be read.
std::unique_ptr<QIODevice> boundedPicture(std::unique_ptr<QIODevice> device,
                                          qint64 maxTextBytes = kMaxPngTextBytes);

}  // namespace nimbrel::ui
