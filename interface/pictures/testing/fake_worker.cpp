// A stand-in of the picture worker for the tests of the app's side: it
// speaks the protocol and does what the first word of its input says.
//
//   draw       a bitmap as large as the request allows, up to 8 × 8
//   pages N    a PDF's N pages of 612 × 792 points
//   refuse     a refusal
//   hang       nothing, ever
//   spin       spins on the CPU
//   crash      aborts
//   eat        asks for 4 GiB, 16 MiB at a time: refuses once none is
//              given, draws when all of it was
//   oversize   a bitmap one pixel wider than the request allows
//   garbage    bytes that are no answer, then waits
//   short      half of a bitmap's pixels, then ends
//   write P    tries to write 4 KiB to the new file P: drawn when it could
//   slow N     draws after N milliseconds
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "pictures/protocol.h"

using namespace nimbrel::pictures;

namespace {

constexpr int kSocket = 3;

std::string firstLine(int fd) {
  std::string out;
  char c;
  while (out.size() < 4096 && ::pread(fd, &c, 1, static_cast<off_t>(out.size())) == 1 && c != '\n') out += c;
  return out;
}

void reply(const ReplyHead& head, const void* bytes = nullptr) {
  if (SendReply(kSocket, head, bytes)) std::_Exit(2);
}

void refuse() {
  ReplyHead h;
  h.magic = kReplyMagic;
  h.status = static_cast<uint32_t>(Status::Refused);
  reply(h);
}

void draw(const Request& r, uint32_t extraWidth = 0) {
  const Bounds b = BoundsOf(r);
  ReplyHead h;
  h.magic = kReplyMagic;
  h.status = static_cast<uint32_t>(Status::Drawn);
  h.width = (b.exact ? b.maxWidth : std::min<uint32_t>(b.maxWidth, 8)) + extraWidth;
  h.height = b.exact ? b.maxHeight : std::min<uint32_t>(b.maxHeight, 8);
  h.format = static_cast<uint32_t>(PixelFormat::Rgb32);
  h.bytes = uint64_t(h.width) * h.height * 4;
  std::vector<uint32_t> pixels(size_t(h.width) * h.height, 0xff2f6fdeU);
  reply(h, pixels.data());
}

}  // namespace

int main() {
  ::signal(SIGXFSZ, SIG_IGN);
  ReplyHead ready;
  ready.magic = kReplyMagic;
  ready.status = static_cast<uint32_t>(Status::Ready);
  reply(ready);
  for (;;) {
    base::Result<Received> next = ReadRequest(kSocket);
    if (!next || next->ended) return next ? 0 : 1;
    const Request& r = next->request;
    const std::string line = next->fd >= 0 ? firstLine(next->fd) : std::string();
    if (next->fd >= 0) ::close(next->fd);
    const std::string word = line.substr(0, line.find(' '));
    const std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (word == "draw") {
      draw(r);
    } else if (word == "pages") {
      const uint32_t n = static_cast<uint32_t>(std::atoi(arg.c_str()));
      std::vector<double> sizes;
      for (uint32_t i = 0; i < n; ++i) sizes.insert(sizes.end(), {612.0, 792.0});
      ReplyHead h;
      h.magic = kReplyMagic;
      h.status = static_cast<uint32_t>(Status::Drawn);
      h.count = n;
      h.bytes = uint64_t(n) * 16;
      reply(h, sizes.data());
    } else if (word == "hang") {
      for (;;) ::pause();
    } else if (word == "spin") {
      volatile unsigned long spins = 0;
      for (;;) spins = spins + 1;
    } else if (word == "crash") {
      std::abort();
    } else if (word == "eat") {
      std::vector<char*> held;
      for (int i = 0; i < 256; ++i) {
        // Asked for, not touched: the limit counts what is asked for.
        char* p = static_cast<char*>(std::malloc(16 << 20));
        if (p == nullptr) break;
        held.push_back(p);
      }
      const bool gotAll = held.size() == 256;
      for (char* p : held) std::free(p);
      if (gotAll) {
        draw(r);
      } else {
        refuse();
      }
    } else if (word == "oversize") {
      draw(r, 1 + BoundsOf(r).maxWidth - std::min<uint32_t>(BoundsOf(r).maxWidth, 8));
    } else if (word == "garbage") {
      const char junk[40] = "this is no answer of a picture worker";
      (void)!::write(kSocket, junk, sizeof junk);
      for (;;) ::pause();
    } else if (word == "short") {
      ReplyHead h;
      h.magic = kReplyMagic;
      h.status = static_cast<uint32_t>(Status::Drawn);
      h.width = h.height = 8;
      h.format = static_cast<uint32_t>(PixelFormat::Rgb32);
      h.bytes = 256;
      std::vector<uint32_t> half(32, 0);
      (void)!::write(kSocket, &h, sizeof h);
      (void)!::write(kSocket, half.data(), 128);
      return 0;
    } else if (word == "write") {
      const int out = ::open(arg.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const std::string data(4096, 'x');
      const bool wrote = out >= 0 && ::write(out, data.data(), data.size()) == static_cast<ssize_t>(data.size());
      if (out >= 0) ::close(out);
      if (wrote) {
        draw(r);
      } else {
        refuse();
      }
    } else if (word == "slow") {
      ::usleep(static_cast<useconds_t>(std::atoi(arg.c_str())) * 1000);
      draw(r);
    } else {
      refuse();
    }
  }
}
