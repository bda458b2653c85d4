/*
 * Carries picture requests and replies over a socket, and checks both against fixed limits. A
 * request goes out as a fixed-size head, with a file descriptor attached if there is one, then its
 * texts; a reply is a head, then its bytes. The lengths in the heads are the only framing, so each
 * head must be read before what follows it, and after an error midway the stream cannot be picked
 * up again. CheckRequest runs when a request is sent and again when it is read. CheckReply
 * measures a reply's head against BoundsOf the request it answers.
 */
#include "pictures/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/file.h"

namespace nimbrel::pictures {

namespace {

bool sizeOK(double v) { return std::isfinite(v) && v >= 1 && v <= kMaxSide; }

// Rounds a fractional side up to whole pixels: 68.2 gives 69. The 1e-9 absorbs floating-point
// noise, so 68.0000000001 stays 68. The value must be finite, since casting a NaN is undefined;
// CheckRequest sees to that for the kinds that come here.
uint32_t side(double v) { return static_cast<uint32_t>(std::clamp(std::ceil(v - 1e-9), 1.0, double(kMaxSide))); }

base::Error writeAll(int socket, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE, which by default ends this
    // process; with it the send fails with EPIPE and becomes ErrEnded.
    const ssize_t n = ::send(socket, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) return ErrEnded();
      return base::Errorf("cannot write to the picture worker: %s", base::ErrnoText(errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Picture: return "picture";
    case Kind::Preview: return "preview";
    case Kind::Drawing: return "drawing";
    case Kind::PdfPage: return "PDF page";
    case Kind::PdfPages: return "PDF pages";
    case Kind::Thumbnailer: return "thumbnailer's picture";
    case Kind::SharedThumbnail: return "shared thumbnail";
    case Kind::Tile: return "tile";
  }
  return "unknown";
}

// The largest picture a reply may hold for this request. Only a tile is exact: it must have
// precisely these sides, where the other kinds may come out smaller.
Bounds BoundsOf(const Request& r) {
  switch (r.kind) {
    case Kind::Picture:
      // Filling the target keeps the picture's shape, so one side may pass
      // it by far (a panorama); the area is what is held.
      return {kMaxSide, kMaxSide, kMaxThumbnailPixels + 2 * uint64_t(kMaxSide), false};
    case Kind::Preview:
    case Kind::Drawing:
    case Kind::PdfPage:
    case Kind::Thumbnailer:
    case Kind::SharedThumbnail: {
      const uint32_t w = side(r.width), h = side(r.height);
      return {w, h, uint64_t(w) * h, false};
    }
    case Kind::Tile: {
      const uint32_t w = side(r.width), h = side(r.height);
      return {w, h, uint64_t(w) * h, true};
    }
    case Kind::PdfPages:
      // A list of pages has no pixels; CheckReply handles this kind before it asks for bounds.
      return {};
  }
  return {};
}

base::Error CheckRequest(const Request& r) {
  switch (r.kind) {
    case Kind::Picture:
      // No upper limit here: BoundsOf ignores the requested size for this kind and caps the reply
      // by kMaxSide and an area instead.
      if (!(std::isfinite(r.width) && std::isfinite(r.height) && r.width > 0 && r.height > 0)) {
        return base::Errorf("a picture asked for at %v × %v pixels", r.width, r.height);
      }
      break;
    case Kind::PdfPages:
      break;
    case Kind::Preview:
    case Kind::Drawing:
    case Kind::PdfPage:
    case Kind::Thumbnailer:
    case Kind::SharedThumbnail:
    case Kind::Tile:
      if (!sizeOK(r.width) || !sizeOK(r.height)) {
        return base::Errorf("a %s asked for at %v × %v pixels", KindName(r.kind), r.width, r.height);
      }
      break;
    // Reached when ReadRequest has cast a number from the wire that matches no Kind.
    default:
      return base::Errorf("no such kind of picture: %d", static_cast<uint32_t>(r.kind));
  }
  if (r.texts.size() > kMaxTextBytes) return base::Errorf("texts of %d bytes", r.texts.size());
  return {};
}

std::string_view TileFormatOf(std::string_view head) {
  if (head.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "png";
  if (head.starts_with("\xFF\xD8\xFF")) return "jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "gif";
  // The format's name sits at offset 8, after "RIFF" and a four-byte length, so 12 bytes are
  // needed before substr may look there.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "webp";
  return {};
}

bool PageSizeOK(double width, double height) {
  return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0 && width <= kMaxPagePoints &&
         height <= kMaxPagePoints;
}

// Success means the head is consistent, not that a picture came: a refusal passes too, so the
// caller still has to look at the status.
base::Error CheckReply(const Request& r, const ReplyHead& head) {
  if (head.magic != kReplyMagic) return base::Error::New("the picture worker's reply is garbled");
  const auto status = static_cast<Status>(head.status);
  if (status == Status::Refused) {
    if (head.bytes != 0) return base::Error::New("the picture worker's refusal carries bytes");
    return {};
  }
  if (status != Status::Drawn) return base::Errorf("the picture worker answered status %d", head.status);
  if (r.kind == Kind::PdfPages) {
    if (head.count > kMaxPdfPages) return base::Errorf("the picture worker listed %d pages", head.count);
    // Each page takes 16 bytes, so 3 pages must come as 48.
    if (head.bytes != uint64_t(head.count) * 16 || head.width != 0 || head.height != 0) {
      return base::Error::New("the picture worker's list of pages is garbled");
    }
    return {};
  }
  const Bounds b = BoundsOf(r);
  const auto format = static_cast<PixelFormat>(head.format);
  if (format != PixelFormat::Rgb32 && format != PixelFormat::Argb32Premultiplied) {
    return base::Errorf("the picture worker answered pixels of format %d", head.format);
  }
  // Widened to 64 bits before multiplying, as a 32-bit product such as 65536 × 65536 would wrap to
  // 0 and pass.
  if (head.width == 0 || head.height == 0 || head.width > b.maxWidth || head.height > b.maxHeight ||
      uint64_t(head.width) * head.height > b.maxPixels ||
      (b.exact && (head.width != b.maxWidth || head.height != b.maxHeight))) {
    return base::Errorf("the picture worker answered %d × %d pixels for a %s of at most %d × %d (%d pixels)",
                        head.width, head.height, KindName(r.kind), b.maxWidth, b.maxHeight, b.maxPixels);
  }
  // Four bytes a pixel with no padding between rows: 100 × 80 must come as 32,000 bytes. As the
  // sides were checked first, this also bounds what the caller has to hold.
  if (head.bytes != uint64_t(head.width) * head.height * 4 || head.count != 0) {
    return base::Errorf("the picture worker's %d × %d pixels come in %d bytes", head.width, head.height, head.bytes);
  }
  return {};
}

const base::Error& ErrTimedOut() {
  static const base::Error e = base::Error::Fixed("the picture worker passed its time limit");
  return e;
}

const base::Error& ErrEnded() {
  static const base::Error e = base::Error::Fixed("the picture worker ended");
  return e;
}

int64_t MonotonicMs() {
  // Unlike the wall clock, this one does not jump when the time is set, so deadlines hold.
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

const base::Error& ErrWoken() {
  static const base::Error e = base::Error::Fixed("the picture workers are stopping");
  return e;
}

// Reads exactly size bytes or fails; after a failure, into may be partly filled. The deadline is a
// MonotonicMs time for the whole read, so a peer that trickles bytes does not extend it. A
// negative deadline or wake switches that one off.
base::Error ReadFull(int socket, void* into, size_t size, int64_t deadlineMs, int wake) {
  auto* p = static_cast<char*>(into);
  while (size > 0) {
    if (deadlineMs >= 0 || wake >= 0) {
      int timeout = -1;
      if (deadlineMs >= 0) {
        const int64_t left = deadlineMs - MonotonicMs();
        if (left <= 0) return ErrTimedOut();
        // Capped at a minute so that the cast to int cannot overflow; the loop works out the
        // remaining time again after each wait.
        timeout = static_cast<int>(std::min<int64_t>(left, 60000));
      }
      pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
      const int r = ::poll(fds, wake >= 0 ? 2 : 1, timeout);
      if (r < 0 && errno != EINTR) return base::Errorf("cannot wait for the picture worker: %s", base::ErrnoText(errno));
      if (r <= 0) continue;
      // Looked at before the socket, so stopping wins over data that is ready. Nothing is read
      // from wake, so it stays readable for others waiting on it.
      if (wake >= 0 && fds[1].revents != 0) return ErrWoken();
      if (fds[0].revents == 0) continue;
    }
    const ssize_t n = ::recv(socket, p, size, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return ErrEnded();
      return base::Errorf("cannot read from the picture worker: %s", base::ErrnoText(errno));
    }
    if (n == 0) return ErrEnded();
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// A negative fd sends no descriptor. The receiver gets a duplicate, so the caller's own stays open
// and remains the caller's to close.
base::Error SendRequest(int socket, const Request& r, int fd) {
  if (base::Error err = CheckRequest(r)) return err;
  RequestHead head;
  head.magic = kRequestMagic;
  head.kind = static_cast<uint32_t>(r.kind);
  head.width = r.width;
  head.height = r.height;
  head.page = r.page;
  head.textBytes = static_cast<uint32_t>(r.texts.size());
  iovec iov{&head, sizeof head};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE includes; ReadRequest derives the
    // number of descriptors from this length.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  ssize_t n;
  do {
    n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EPIPE || errno == ECONNRESET) return ErrEnded();
    return base::Errorf("cannot write to the picture worker: %s", base::ErrnoText(errno));
  }
  // The descriptor went with the first byte; the rest goes plain.
  if (static_cast<size_t>(n) < sizeof head) {
    if (base::Error err = writeAll(socket, reinterpret_cast<const char*>(&head) + n, sizeof head - n)) return err;
  }
  return writeAll(socket, r.texts.data(), r.texts.size());
}

// On success the caller owns out.fd, which is negative if none came. A peer that closes between
// requests yields ended, not an error; one that closes partway through a request yields ErrEnded.
base::Result<Received> ReadRequest(int socket) {
  Received out;
  RequestHead head;
  iovec iov{&head, sizeof head};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // The buffer is one head long, so texts already waiting stay in the socket for ReadFull.
    // MSG_CMSG_CLOEXEC keeps the received descriptors from passing to a program started with exec.
    n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Errorf("cannot read a request: %s", base::ErrnoText(errno));
  // Whatever descriptors came are taken, so none leaks.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (out.fd < 0) {
        out.fd = fd;
      } else {
        ::close(fd);
      }
    }
  }
  if (n == 0) {
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    out.ended = true;
    return out;
  }
  // From here on every failure must go through this, or the received descriptor would stay open
  // with nobody holding it.
  auto fail = [&out](base::Error err) -> base::Result<Received> {
    if (out.fd >= 0) ::close(out.fd);
    return err;
  };
  if (static_cast<size_t>(n) < sizeof head) {
    if (base::Error err = ReadFull(socket, reinterpret_cast<char*>(&head) + n, sizeof head - n, -1)) return fail(err);
  }
  if (head.magic != kRequestMagic) return fail(base::Error::New("a garbled request"));
  // Checked before the resize below, so a garbled length cannot cause a huge allocation.
  if (head.textBytes > kMaxTextBytes) return fail(base::Errorf("a request with %d bytes of texts", head.textBytes));
  out.request.kind = static_cast<Kind>(head.kind);
  out.request.width = head.width;
  out.request.height = head.height;
  out.request.page = head.page;
  out.request.texts.resize(head.textBytes);
  if (head.textBytes > 0) {
    if (base::Error err = ReadFull(socket, out.request.texts.data(), head.textBytes, -1)) return fail(err);
  }
  if (base::Error err = CheckRequest(out.request)) return fail(err);
  return out;
}

// bytes must hold head.bytes bytes; it is not touched when that is 0, as in a refusal.
base::Error SendReply(int socket, const ReplyHead& head, const void* bytes) {
  if (base::Error err = writeAll(socket, &head, sizeof head)) return err;
  if (head.bytes > 0) return writeAll(socket, bytes, static_cast<size_t>(head.bytes));
  return {};
}

}  // namespace nimbrel::pictures
