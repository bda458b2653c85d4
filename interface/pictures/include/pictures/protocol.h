// The picture worker's protocol: what the app asks of a worker process over
// its socket and what it gets back. Plain C++ (no Qt), shared by the app's
// side (pictures/workers.h) and the worker program.
//
// One request at a time on a stream socket (AF_UNIX, SOCK_STREAM):
//
//   app -> worker  RequestHead (fixed size), with the input's open file
//                  descriptor attached (SCM_RIGHTS) to its first byte, then
//                  head.textBytes bytes of texts (at most kMaxTextBytes)
//   worker -> app  ReplyHead (fixed size), then head.bytes bytes: the
//                  bitmap's pixels (width × height × 4, rows top to bottom,
//                  no padding), or for PdfPages head.count pairs of page
//                  sizes in points (two doubles each)
//
// A worker writes one ReplyHead with status Ready when it has started and
// before it reads anything, so the app knows it is its own worker and that
// its start is over before the first request's time limit starts.
//
// The input is always a descriptor: a regular file the app opened and
// checked (never a path, so nothing can swap the file between the check and
// the read), or a sealed memory file holding bytes the app has in memory (a
// tile). The worker only reads it.
//
// Every reply is checked by the app against the request it answers
// (CheckReply): a bitmap is no larger than the request's Bounds, its byte
// count is exactly what its size makes, and a list of pages holds what its
// count says. A reply that fails the check counts as a worker fault.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace nimbrel::pictures {

namespace base = ::nimbrel::base;

// What a request asks for. Sizes are in pixels.
enum class Kind : uint32_t {
  // A picture (any format an image reader of the worker reads, or an SVG
  // drawing, plain or compressed) decoded to fill width × height, the
  // picture's shape kept, at most kMaxThumbnailPixels: a thumbnail.
  Picture = 1,
  // A picture (or a drawing) fitted within width × height, never enlarged
  // (a drawing is drawn to fit): the preview window's picture.
  Preview = 2,
  // An SVG drawing (plain or compressed) fitted within width × height.
  Drawing = 3,
  // Page `page` of a PDF fitted within width × height, on white paper.
  PdfPage = 4,
  // A PDF's pages: their number and sizes in points.
  PdfPages = 5,
  // A system thumbnailer's picture, scaled down to fit width × height (a
  // square); a drawing, or a picture declaring more than
  // kMaxThumbnailerPixels, is refused.
  Thumbnailer = 6,
  // A PNG of the shared thumbnail cache, answered only when it is no larger
  // than width × height and its Thumb::URI and Thumb::MTime texts are the
  // request's texts ("<uri>\0<mtime>").
  SharedThumbnail = 7,
  // A tile of a tile server (PNG, JPEG, WebP or GIF, at most kMaxTileSide a
  // side, as large as it declares) scaled to exactly width × height.
  Tile = 8,
};
const char* KindName(Kind kind);

// The most pixels a thumbnail holds (2^22).
inline constexpr uint64_t kMaxThumbnailPixels = 4194304;
// The longest side of any bitmap answered.
inline constexpr uint32_t kMaxSide = 65536;
// The most pixels a system thumbnailer's picture may declare.
inline constexpr uint64_t kMaxThumbnailerPixels = 64ULL * 1024 * 1024;
// The largest side a tile may declare.
inline constexpr uint32_t kMaxTileSide = 1024;
// The most bytes a tile's body may hold.
inline constexpr int64_t kMaxTileBytes = 1024 * 1024;
// The format a tile's body is in, by its signature alone (nothing is
// decoded): "png", "jpeg", "webp" or "gif" (the formats tile servers send),
// else empty.
std::string_view TileFormatOf(std::string_view head);
// The most pages a PdfPages reply lists (a document with more shows these).
inline constexpr uint32_t kMaxPdfPages = 10000;
// The most bytes of texts a request carries.
inline constexpr uint32_t kMaxTextBytes = 16 * 1024;

struct Request {
  Kind kind = Kind::Picture;
  double width = 0;
  double height = 0;
  uint32_t page = 0;
  std::string texts;
};

// The largest bitmap a request may be answered with: no wider than
// maxWidth, no higher than maxHeight, no more than maxPixels in all; with
// exact, exactly maxWidth × maxHeight. A kind that answers no bitmap
// (PdfPages) has none (all 0).
struct Bounds {
  uint32_t maxWidth = 0;
  uint32_t maxHeight = 0;
  uint64_t maxPixels = 0;
  bool exact = false;
};
Bounds BoundsOf(const Request& request);

// Whether a request may be sent: a known kind, sizes that are numbers of at
// least 1 and at most kMaxSide (a Picture's target may be any positive
// size: its bounds hold the answer), texts within kMaxTextBytes.
base::Error CheckRequest(const Request& request);

enum class Status : uint32_t {
  Ready = 1,    // the worker has started (its first message)
  Drawn = 2,    // a bitmap, or a PDF's pages, follows
  Refused = 3,  // the input is no such picture, or could not be read within bounds
};

enum class PixelFormat : uint32_t {
  None = 0,
  Rgb32 = 1,                // 0xffRRGGBB, as a 32-bit number
  Argb32Premultiplied = 2,  // 0xAARRGGBB, colours premultiplied by alpha
};

struct RequestHead {
  uint32_t magic = 0;
  uint32_t kind = 0;
  double width = 0;
  double height = 0;
  uint32_t page = 0;
  uint32_t textBytes = 0;
};

struct ReplyHead {
  uint32_t magic = 0;
  uint32_t status = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = 0;
  uint32_t count = 0;
  uint64_t bytes = 0;
};

inline constexpr uint32_t kRequestMagic = 0x4e505131;  // "NPQ1"
inline constexpr uint32_t kReplyMagic = 0x4e505231;    // "NPR1"

// Whether head is a well-formed answer to request: the magic, a known
// status (Drawn or Refused), and for Drawn a bitmap within BoundsOf(request)
// in a known format whose bytes are width × height × 4, or for PdfPages a
// count of at most kMaxPdfPages with 16 bytes each and no pixels.
base::Error CheckReply(const Request& request, const ReplyHead& head);

// Page sizes as a PdfPages reply carries them: each finite, greater than 0
// and at most kMaxPagePoints.
inline constexpr double kMaxPagePoints = 1e6;
bool PageSizeOK(double width, double height);

// --- on the socket ------------------------------------------------------
// These never raise SIGPIPE. Reads and writes are whole (short ones are
// continued); a stream that ends or fails midway is an error.

// The app's side: sends request with fd attached.
base::Error SendRequest(int socket, const Request& request, int fd);

// The worker's side: the next request and its descriptor (owned by the
// caller from then on; -1 when none came), or ended set when the app closed
// the socket. A request that is not well-formed (CheckRequest) is an error.
struct Received {
  Request request;
  int fd = -1;
  bool ended = false;
};
base::Result<Received> ReadRequest(int socket);

// Writes head and then bytes (head.bytes of them) to socket.
base::Error SendReply(int socket, const ReplyHead& head, const void* bytes);

// Reads exactly size bytes, waiting at most until the deadline (a monotonic
// time in milliseconds, CLOCK_MONOTONIC; negative: no deadline) and only
// while wake (a descriptor, -1 for none) has nothing to read. Fails with
// ErrTimedOut() when the deadline passes, ErrEnded() when the stream ends
// first, ErrWoken() when wake becomes readable.
base::Error ReadFull(int socket, void* into, size_t size, int64_t deadlineMs, int wake = -1);
const base::Error& ErrTimedOut();  // "the picture worker passed its time limit"
const base::Error& ErrEnded();     // "the picture worker ended"
const base::Error& ErrWoken();     // "the picture workers are stopping"

// Milliseconds on CLOCK_MONOTONIC.
int64_t MonotonicMs();

}  // namespace nimbrel::pictures
