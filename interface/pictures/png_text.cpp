#include "pictures/png_text.h"

#include <QBuffer>

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <vector>


namespace nimbrel::ui {

namespace {

constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
constexpr qint64 kSignatureSize = 8;
// Length, type; then the data; then the CRC.
constexpr qint64 kChunkHead = 8;
constexpr qint64 kChunkFrame = 12;

// A run of the source's bytes that the decoder reads.
struct Span {
  qint64 at;
  qint64 size;
};

quint32 bigEndian(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
}

// The bytes a zlib stream inflates to, when no more than room; nothing past
// room, or when the stream is broken or unended (the decoder drops such a
// chunk too, after inflating what it could). *work gets what was inflated
// either way.
std::optional<qint64> inflatedSize(const char* data, qint64 size, qint64 room, qint64* work) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(size);
  qint64 out = 0;
  char sink[16 * 1024];
  int r = Z_OK;
  while (r == Z_OK && out <= room) {
    z.next_out = reinterpret_cast<Bytef*>(sink);
    z.avail_out = sizeof sink;
    r = inflate(&z, Z_NO_FLUSH);
    out += static_cast<qint64>(sizeof sink - z.avail_out);
    // No progress with input left: a broken stream.
    if (r == Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  *work = out;
  if (r != Z_STREAM_END || out > room) return std::nullopt;
  return out;
}

// The bytes a text chunk's data holds once read (its keyword and text,
// inflated where compressed), when no more than room. *work gets the bytes
// inflated to find out.
std::optional<qint64> textSize(const QByteArray& type, const QByteArray& data, qint64 room, qint64* work) {
  if (type == "tEXt") return data.size() <= room ? std::optional<qint64>(data.size()) : std::nullopt;
  const qsizetype keyword = data.indexOf('\0');
  if (keyword < 0) return std::nullopt;
  qsizetype text = 0;  // where the text (compressed or not) starts
  bool compressed = true;
  if (type == "zTXt") {
    text = keyword + 2;  // past the compression method
  } else {
    // iTXt: keyword, flag, method, language tag, translated keyword, text.
    if (keyword + 2 >= data.size()) return std::nullopt;
    compressed = data[keyword + 1] != 0;
    const qsizetype language = data.indexOf('\0', keyword + 3);
    const qsizetype translated = language < 0 ? -1 : data.indexOf('\0', language + 1);
    if (translated < 0) return std::nullopt;
    text = translated + 1;
  }
  if (text > data.size()) return std::nullopt;
  if (!compressed) return data.size() <= room ? std::optional<qint64>(data.size()) : std::nullopt;
  if (text > room) return std::nullopt;
  const std::optional<qint64> inflated = inflatedSize(data.constData() + text, data.size() - text, room - text, work);
  if (!inflated) return std::nullopt;
  return text + *inflated;
}

// A device's bytes read through a window of its own: walking the heads of
// many small chunks then costs one read of the device per window, not a
// seek and two reads per chunk.
class Window {
 public:
  explicit Window(QIODevice& device) : device_(device) {}

  // The n bytes at pos (fewer where the device ends first).
  QByteArray read(qint64 pos, qint64 n) {
    if (pos >= start_ && pos + n <= start_ + bytes_.size()) return bytes_.mid(pos - start_, n);
    if (!device_.seek(pos)) return {};
    if (n > kSize) return device_.read(n);
    bytes_ = device_.read(kSize);
    start_ = pos;
    return bytes_.left(n);
  }

 private:
  static constexpr qint64 kSize = 64 * 1024;
  QIODevice& device_;
  QByteArray bytes_;
  qint64 start_ = 0;
};

// What a decoder is to read of a PNG.
struct Walk {
  bool readable = true;
  // Whether a text chunk is left out; then keep holds the spans read.
  bool dropped = false;
  std::vector<Span> keep;
};

// The spans of device (a PNG able to seek) a decoder is to read, text
// chunks past maxText left out. The chunks are walked as the decoder walks
// them: where the list breaks (a length past the end or the format's limit)
// the decoder stops too, so the rest goes as it is.
//
// Every chunk head is looked at, the last one too: the decoder reads a head
// wherever 8 bytes are left, so one in the file's last 8 to 11 bytes (no
// room for its CRC, let alone its data) is a chunk that says it holds more
// than there is. And the inflating is bounded as a whole, not only per
// chunk: a compressed text that turns out not to fit has been inflated as
// far as the room left (up to maxText) before it is left out, so once
// kInflateWork times maxText has been inflated in all, every compressed
// text chunk that follows is left out unread (a hundred thousand chunks of
// a few dozen bytes each inflating past the room would otherwise cost
// 64 KiB of inflating apiece).
constexpr qint64 kInflateWork = 4;

Walk walkPng(QIODevice& device, qint64 maxText) {
  const qint64 size = device.size();
  Walk walk;
  std::vector<Span>& keep = walk.keep;
  qint64 kept = 0;  // where the run being kept started
  qint64 text = 0;
  qint64 inflateLeft = kInflateWork * maxText;
  Window window(device);
  for (qint64 at = kSignatureSize; at + kChunkHead <= size;) {
    const QByteArray head = window.read(at, kChunkHead);
    if (head.size() != kChunkHead) return {false, false, {}};
    const quint32 length = bigEndian(head.constData());
    const qint64 end = at + kChunkFrame + length;
    const QByteArray type = head.mid(4, 4);
    if (length > 0x7fffffffU || end > size) {
      // A chunk that says it holds more than there is: the decoder would
      // take its word and set that much memory aside for it (all of 2 GB)
      // before finding the end. The picture's data, cut short, goes as it
      // is (the decoder reads it in steps, and shows what it holds); any
      // other chunk, and what follows it, is left out.
      if (type != "IDAT") {
        if (at > kept) keep.push_back({kept, at - kept});
        kept = size;
        walk.dropped = true;
      }
      break;
    }
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
      // No chunk holds less than its compressed text: one longer than the
      // room left is left out unread, and so is a compressed one once the
      // inflating allowed is spent.
      std::optional<qint64> n;
      if (length <= maxText - text && (type == "tEXt" || inflateLeft > 0)) {
        const QByteArray data = window.read(at + kChunkHead, length);
        if (data.size() != static_cast<qsizetype>(length)) return {false, false, {}};
        qint64 inflated = 0;
        n = textSize(type, data, maxText - text, &inflated);
        inflateLeft -= inflated;
      }
      if (n) {
        text += *n;
      } else {
        if (at > kept) keep.push_back({kept, at - kept});
        kept = end;
        walk.dropped = true;
      }
    }
    at = end;
    if (type == "IEND") break;
  }
  if (size > kept) keep.push_back({kept, size - kept});
  return walk;
}

// The spans of a source read one after another, as one device. A read
// finds the span it starts in by a binary search over where each span
// starts, so that a PNG left with many spans (text chunks past the bound
// among small chunks that stay) costs no more to read than a plain one:
// decoders read in small pieces.
class SplicedDevice final : public QIODevice {
 public:
  SplicedDevice(std::unique_ptr<QIODevice> source, std::vector<Span> spans)
      : source_(std::move(source)), spans_(std::move(spans)) {
    starts_.reserve(spans_.size());
    for (const Span& s : spans_) {
      starts_.push_back(total_);
      total_ += s.size;
    }
  }

  bool isSequential() const override { return false; }
  qint64 size() const override { return total_; }
  bool seek(qint64 pos) override {
    if (pos < 0 || pos > total_) return false;
    at_ = pos;
    return QIODevice::seek(pos);
  }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    qint64 done = 0;
    // The last span starting at or before at_.
    auto i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), at_) - starts_.begin());
    for (i = i == 0 ? 0 : i - 1; i < spans_.size() && done < maxSize; ++i) {
      const Span& s = spans_[i];
      const qint64 into = at_ - starts_[i];
      if (into >= s.size) continue;
      const qint64 want = std::min(maxSize - done, s.size - into);
      if (!source_->seek(s.at + into)) return done > 0 ? done : -1;
      const qint64 n = source_->read(data + done, want);
      if (n <= 0) return done > 0 ? done : -1;
      done += n;
      at_ += n;
      if (n < want) break;
    }
    return done;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  std::unique_ptr<QIODevice> source_;
  std::vector<Span> spans_;
  std::vector<qint64> starts_;  // where each span starts in what is read
  qint64 total_ = 0;
  qint64 at_ = 0;
};

}  // namespace

bool isPng(const QByteArray& head) { return head.startsWith(QByteArray(kSignature, kSignatureSize)); }

bool pngTextWithinBound(const QByteArray& bytes, qint64 maxTextBytes) {
  if (!isPng(bytes)) return true;
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return false;
  const Walk walk = walkPng(buffer, maxTextBytes);
  return walk.readable && !walk.dropped;
}

std::unique_ptr<QIODevice> boundedPicture(std::unique_ptr<QIODevice> file, qint64 maxTextBytes) {
  if (!file || !file->isOpen()) return nullptr;
  if (!isPng(file->peek(kSignatureSize)) || file->isSequential()) return file;
  const qint64 start = file->pos();
  Walk walk = walkPng(*file, maxTextBytes);
  if (!walk.readable) return nullptr;
  if (!walk.dropped) {
    if (!file->seek(start)) return nullptr;
    return file;
  }
  auto device = std::make_unique<SplicedDevice>(std::move(file), std::move(walk.keep));
  if (!device->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return nullptr;
  return device;
}

}  // namespace nimbrel::ui
