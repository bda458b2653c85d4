/*
 * Writes ZIP archives entry by entry and reads chosen entries back. Each entry goes through Begin,
 * Write calls and End, and Finish follows the last one; pos_ counts the appended bytes from zero,
 * so the archive has to start at the beginning of the file. Begin writes a header with zero CRC
 * and size, Write builds up both in the last Entry, End overwrites the header with them, and
 * Finish turns the collected entries into the central directory. Reading starts at the end record
 * and goes through the directory to each local header.
 */
#include "zip.h"

#include <zlib.h>

#include <memory>

#include "base/time.h"

namespace nimbrel::testservice {
namespace {

using base::Error;

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;

// Fields are little-endian whatever the host: 0x1234 is appended as 34 12, and Put32 sends its low
// half first, so kLocalSig comes out as 50 4b 03 04.
void Put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}
void Put32(std::string& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v & 0xFFFF));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const unsigned char* p) { return Get16(p) | static_cast<uint32_t>(Get16(p + 2)) << 16; }

Error WriteAll(FILE* f, std::string_view data) {
  if (data.empty()) return Error();
  if (fwrite(data.data(), 1, data.size(), f) != data.size()) return Error::New("cannot write the archive");
  return Error();
}

// General purpose flag 11: the name is UTF-8. Set only where the name is not
// plain ASCII, which reads the same either way.
uint16_t NameFlags(const std::string& name) {
  for (char c : name) {
    // char may be signed, so without the cast a byte of 0x80 or more could compare as negative and
    // be missed.
    if (static_cast<unsigned char>(c) >= 0x80) return 1 << 11;
  }
  return 0;
}

// The length depends on the name alone, 30 bytes plus the name, so End can write the header again
// without touching the entry's data behind it.
std::string LocalHeader(const std::string& name, uint16_t time, uint16_t date, uint32_t crc, uint32_t size) {
  std::string h;
  Put32(h, kLocalSig);
  Put16(h, 20);  // version needed: 2.0
  Put16(h, NameFlags(name));
  Put16(h, 0);   // method: stored
  Put16(h, time);
  Put16(h, date);
  Put32(h, crc);
  Put32(h, size);  // compressed size
  Put32(h, size);  // uncompressed size
  Put16(h, static_cast<uint16_t>(name.size()));
  Put16(h, 0);  // extra length
  h += name;
  return h;
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

void DosDateTime(int64_t unixSeconds, uint16_t* dosTime, uint16_t* dosDate) {
  // Rounds down for times before 1970 too: -1 gives day -1 and second 86399, where plain division
  // would give day 0 and a negative second.
  int64_t days = unixSeconds >= 0 ? unixSeconds / 86400 : (unixSeconds - 86399) / 86400;
  int64_t secs = unixSeconds - days * 86400;
  int64_t y;
  unsigned m, d;
  base::CivilFromDays(days, &y, &m, &d);
  // The date keeps the year as seven bits counted from 1980, hence the clamp to 1980..2107.
  // Anything earlier becomes midnight of 1 January 1980, date value 33 (1 << 5 | 1). Seconds are
  // stored halved, so odd ones round down.
  if (y < 1980) y = 1980, m = 1, d = 1, secs = 0;
  if (y > 2107) y = 2107, m = 12, d = 31, secs = 86399;
  *dosTime = static_cast<uint16_t>((secs / 3600) << 11 | (secs / 60 % 60) << 5 | (secs % 60) / 2);
  *dosDate = static_cast<uint16_t>((y - 1980) << 9 | m << 5 | d);
}

Error ZipWriter::Begin(const std::string& name) {
  if (open_) return Error::New("an archive entry is still open");
  // The header holds the name's length in 16 bits.
  if (name.size() > 0xFFFF) return Error::New("archive entry name too long");
  Entry e;
  e.name = name;
  e.offset = pos_;
  std::string h = LocalHeader(name, time_, date_, 0, 0);
  if (Error err = WriteAll(f_, h)) return err;
  pos_ += h.size();
  entries_.push_back(std::move(e));
  open_ = true;
  return Error();
}

Error ZipWriter::Write(std::string_view data) {
  if (!open_) return Error::New("no archive entry is open");
  Entry& e = entries_.back();
  // Checked before anything is written, so a refused piece leaves the file, the CRC and the size
  // as they were.
  if (e.size + data.size() > kMax32) return Error::New("archive entry too large");
  e.crc = static_cast<uint32_t>(crc32_z(e.crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  if (Error err = WriteAll(f_, data)) return err;
  e.size += data.size();
  pos_ += data.size();
  return Error();
}

Error ZipWriter::End() {
  if (!open_) return Error::New("no archive entry is open");
  open_ = false;
  const Entry& e = entries_.back();
  // Patch the CRC and the sizes into the local header, then come back.
  std::string h = LocalHeader(e.name, time_, date_, e.crc, static_cast<uint32_t>(e.size));
  if (fseeko(f_, static_cast<off_t>(e.offset), SEEK_SET) != 0) return Error::New("cannot seek in the archive");
  if (Error err = WriteAll(f_, h)) return err;
  // pos_ still marks the end of the entry's data; the next header or the central directory must be
  // appended there, not behind the patched header.
  if (fseeko(f_, static_cast<off_t>(pos_), SEEK_SET) != 0) return Error::New("cannot seek in the archive");
  return Error();
}

Error ZipWriter::Finish() {
  if (open_) return Error::New("an archive entry is still open");
  // No entry starts beyond pos_, so this check also makes the 32-bit casts of the offsets below
  // lossless.
  if (pos_ > kMax32 || entries_.size() > 0xFFFF) return Error::New("archive too large");
  std::string cd;
  for (const Entry& e : entries_) {
    Put32(cd, kCentralSig);
    Put16(cd, 20);  // version made by: 2.0, MS-DOS attributes
    Put16(cd, 20);  // version needed
    Put16(cd, NameFlags(e.name));
    Put16(cd, 0);   // stored
    Put16(cd, time_);
    Put16(cd, date_);
    Put32(cd, e.crc);
    Put32(cd, static_cast<uint32_t>(e.size));
    Put32(cd, static_cast<uint32_t>(e.size));
    Put16(cd, static_cast<uint16_t>(e.name.size()));
    Put16(cd, 0);  // extra
    Put16(cd, 0);  // comment
    Put16(cd, 0);  // disk number
    Put16(cd, 0);  // internal attributes
    Put32(cd, 0);  // external attributes
    Put32(cd, static_cast<uint32_t>(e.offset));
    cd += e.name;
  }
  if (pos_ + cd.size() > kMax32) return Error::New("archive too large");
  std::string end;
  Put32(end, kEndSig);
  Put16(end, 0);  // this disk
  Put16(end, 0);  // disk of the central directory
  Put16(end, static_cast<uint16_t>(entries_.size()));
  Put16(end, static_cast<uint16_t>(entries_.size()));
  Put32(end, static_cast<uint32_t>(cd.size()));
  // The directory starts where the entries end, so this has to be taken before pos_ moves on.
  Put32(end, static_cast<uint32_t>(pos_));
  Put16(end, 0);  // comment length
  if (Error err = WriteAll(f_, cd)) return err;
  if (Error err = WriteAll(f_, end)) return err;
  pos_ += cd.size() + end.size();
  if (fflush(f_) != 0) return Error::New("cannot write the archive");
  return Error();
}

base::Result<std::map<std::string, std::string>> ReadZipEntries(const std::string& path,
                                                               const std::set<std::string>& names,
                                                               uint64_t maxSize) {
  std::map<std::string, std::string> out;
  Error err = ForEachZipEntry(path, names, maxSize, [&](const std::string& name, std::string data) {
    // If the archive holds a name twice, the later entry replaces the earlier one.
    out[name] = std::move(data);
    return Error();
  });
  if (err) return err;
  return out;
}

Error ForEachZipEntry(const std::string& path, const std::set<std::string>& names, uint64_t maxSize,
                      const std::function<Error(const std::string& name, std::string data)>& fn) {
  const Error damaged = Error::New("not a readable ZIP archive");
  std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "rb"));
  if (!f) return Error::New("cannot open the archive");
  if (fseeko(f.get(), 0, SEEK_END) != 0) return damaged;
  off_t size = ftello(f.get());
  if (size < 22) return damaged;
  // The end record lies in the last 22 + 65535 bytes (it may carry a comment).
  off_t tailStart = size > 22 + 65535 ? size - (22 + 65535) : 0;
  std::string tail(static_cast<size_t>(size - tailStart), '\0');
  if (fseeko(f.get(), tailStart, SEEK_SET) != 0 || fread(tail.data(), 1, tail.size(), f.get()) != tail.size()) {
    return damaged;
  }
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  size_t endAt = std::string::npos;
  // Searches backwards from the last place a 22-byte record fits, so the match nearest the end of
  // the file wins. The size check above keeps the start from wrapping; a file of exactly 22 bytes
  // is tried at index 0 only.
  for (size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (Get32(t + i) == kEndSig) {
      endAt = i;
      break;
    }
  }
  if (endAt == std::string::npos) return damaged;
  uint16_t count = Get16(t + endAt + 10);
  uint32_t cdSize = Get32(t + endAt + 12);
  uint32_t cdOffset = Get32(t + endAt + 16);
  // Added in 64 bits, since two 32-bit fields could wrap. It also bounds the buffer below by the
  // size of the file.
  if (static_cast<uint64_t>(cdOffset) + cdSize > static_cast<uint64_t>(size)) return damaged;
  std::string cd(cdSize, '\0');
  if (fseeko(f.get(), cdOffset, SEEK_SET) != 0 || fread(cd.data(), 1, cd.size(), f.get()) != cd.size()) {
    return damaged;
  }
  const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
  size_t p = 0;
  for (uint16_t k = 0; k < count; ++k) {
    // The previous record's extra and comment lengths may have carried p past the directory; that,
    // or a count higher than the records present, ends here.
    if (p + 46 > cd.size() || Get32(c + p) != kCentralSig) return damaged;
    uint16_t flags = Get16(c + p + 8);
    uint16_t method = Get16(c + p + 10);
    uint32_t crc = Get32(c + p + 16);
    uint32_t csize = Get32(c + p + 20);
    uint32_t usize = Get32(c + p + 24);
    uint16_t nameLen = Get16(c + p + 28);
    uint16_t extraLen = Get16(c + p + 30);
    uint16_t commentLen = Get16(c + p + 32);
    uint32_t localOffset = Get32(c + p + 42);
    if (p + 46 + nameLen > cd.size()) return damaged;
    std::string name(cd.data() + p + 46, nameLen);
    p += 46 + nameLen + extraLen + commentLen;
    // Unchosen entries are skipped before the checks below, so an encrypted or oversized one does
    // not stop the others from being read.
    if (names.count(name) == 0) continue;
    if (flags & 1) return Error::New("encrypted archive entries are not supported");
    // Both sizes are checked before buffers of those sizes are allocated.
    if (usize > maxSize || csize > maxSize) return Error::New("archive entry too large");
    unsigned char lh[30];
    if (fseeko(f.get(), localOffset, SEEK_SET) != 0 || fread(lh, 1, 30, f.get()) != 30 || Get32(lh) != kLocalSig) {
      return damaged;
    }
    // The local header has its own name and extra lengths, which may differ from those in the
    // directory, so the start of the data must come from here.
    off_t dataAt = static_cast<off_t>(localOffset) + 30 + Get16(lh + 26) + Get16(lh + 28);
    if (static_cast<uint64_t>(dataAt) + csize > static_cast<uint64_t>(size)) return damaged;
    std::string raw(csize, '\0');
    if (fseeko(f.get(), dataAt, SEEK_SET) != 0 || fread(raw.data(), 1, raw.size(), f.get()) != raw.size()) {
      return damaged;
    }
    std::string data;
    if (method == 0) {
      data = std::move(raw);
    } else if (method == 8) {
      data.resize(usize);
      z_stream zs{};
      // Negative window bits select raw deflate, as ZIP entries carry no zlib header or trailer.
      if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Error::New("cannot inflate an archive entry");
      zs.next_in = reinterpret_cast<Bytef*>(raw.data());
      zs.avail_in = static_cast<uInt>(raw.size());
      zs.next_out = reinterpret_cast<Bytef*>(data.data());
      zs.avail_out = static_cast<uInt>(data.size());
      int rc = inflate(&zs, Z_FINISH);
      uLong produced = zs.total_out;
      inflateEnd(&zs);
      // The output buffer has exactly the declared size, so a stream that wants more cannot reach
      // its end, and one that yields less fails the second test.
      if (rc != Z_STREAM_END || produced != usize) return damaged;
    } else {
      return Error::New("unsupported compression in the archive");
    }
    if (data.size() != usize) return damaged;
    uint32_t got = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    if (got != crc) return damaged;
    if (Error err = fn(name, std::move(data))) return err;
  }
  return Error();
}

}  // namespace nimbrel::testservice
