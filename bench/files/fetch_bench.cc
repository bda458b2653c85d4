// 64 callers ask the file cache at once for one uncached 50 MB rendition
// served by the local stand-in on 127.0.0.1 (in this process): one request
// must serve them all. The figure is the time until every caller has its
// path; the anchor is one bare libcurl download of the same bytes into a
// file flushed to disk, as the cache's own download is.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "base/file.h"
#include "benchkit.h"
#include "files/cache.h"
#include "model/task.h"
#include "testservice/testservice.h"

namespace {

using namespace nimbrel;

const size_t kSize = bench::Pick<size_t>(50u << 20, 1u << 20);
constexpr int kCallers = 64;
const int kRounds = bench::Pick(13, 2);  // the first warms up (download token, connections) and is not counted
constexpr char kAccount[] = "fetch@example.com";

// GET url with bare libcurl: into path, flushed to disk, or with an empty
// path only received and dropped.
bool RawDownload(const std::string& url, const std::string& path) {
  int fd = -1;
  if (!path.empty()) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
  }
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &fd);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
    int f = *static_cast<int*>(ud);
    size_t left = s * n;
    while (f >= 0 && left > 0) {
      ssize_t w = ::write(f, p, left);
      if (w <= 0) return 0;
      p += w;
      left -= static_cast<size_t>(w);
    }
    return s * n;
  });
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  bool ok = rc == CURLE_OK && status == 200 && (fd < 0 || ::fsync(fd) == 0);
  if (fd >= 0) ::close(fd);
  if (!ok) std::fprintf(stderr, "raw download failed: %s, status %ld\n", curl_easy_strerror(rc), status);
  return ok;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testservice::Service svc;
  if (base::Error e = svc.Start()) {
    std::fprintf(stderr, "cannot start the stand-in: %s\n", e.text().c_str());
    return 1;
  }
  const std::string token = svc.IssueToken(kAccount);
  api::Client client(svc.BaseURL());
  client.SetToken([&] { return token; });
  if (!svc.PutTask(kAccount, {{"id", "t1"}})) return 1;
  std::string content(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto put = svc.PutFile(kAccount, {{"id", "big"}, {"taskID", "t1"}, {"name", "clip.mov"}}, content);
  if (!put) {
    std::fprintf(stderr, "cannot store the file: %s\n", put.error().text().c_str());
    return 1;
  }
  model::File file;
  if (file.UnmarshalJSON(put->dump())) return 1;

  const std::string dir = bench::Dir() + "/files-fetch";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  auto url = client.DownloadURL(base::Context::Background(), file.ID, "download");
  if (!url) return 1;
  const std::string rawPath = dir + "/raw.bin";
  if (base::MkdirAll(dir)) return 1;

  // The time until every caller holds the path of the rendition; 0 on
  // failure.
  auto cacheRound = [&](int round) -> double {
    // A fresh, empty cache each round: the rendition is never cached yet.
    files::Cache cache(dir + "/files", dir + "/Uploads", &client);
    svc.ClearRequests();
    std::atomic<int> ready{0}, failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        ready++;
        go.wait(false);  // blocked, not spinning: spinners would slow the download
        auto r = cache.Fetch(base::Context::Background(), "download", file);
        if (!r || std::filesystem::file_size(*r, ec) != kSize) failed++;
      });
    }
    while (ready.load() < kCallers) std::this_thread::yield();
    double s = bench::TimeSeconds([&] {
      go = true;
      go.notify_all();
      for (auto& t : callers) t.join();
    });
    size_t requests = svc.Requests(testservice::Endpoint::kDownload).size();
    cache.Clear();
    if (failed.load() != 0 || requests != 1) {
      std::fprintf(stderr, "round %d: %d callers failed, %zu download requests (want 1)\n", round, failed.load(),
                   requests);
      return 0;
    }
    return s * 1000;
  };
  auto rawRound = [&]() -> double {
    bool ok = true;
    double r = bench::TimeSeconds([&] { ok = RawDownload(*url, rawPath); }) * 1000;
    ::unlink(rawPath.c_str());
    return ok ? r : 0;
  };

  // The order alternates, so neither side always follows the other's
  // disk writes.
  std::vector<double> ours, raw, transfer;
  for (int round = 0; round < kRounds; ++round) {
    double o, r;
    if (round % 2 == 0) {
      o = cacheRound(round);
      r = rawRound();
    } else {
      r = rawRound();
      o = cacheRound(round);
    }
    bool ok = true;
    double u = bench::TimeSeconds([&] { ok = RawDownload(*url, ""); }) * 1000;
    if (o == 0 || r == 0 || !ok) return 1;
    if (round == 0) continue;
    ours.push_back(o);
    raw.push_back(r);
    transfer.push_back(u);
  }
  std::printf("64 callers, 1 request each round; the bare transfer alone (bytes dropped), p50: %.1f ms\n",
              bench::Percentile(transfer, 50));
  bench::Record({"files.fetch.join", "ms", bench::Percentile(ours, 50),
                 "bare libcurl download to a flushed file, p50", bench::Percentile(raw, 50)});
  std::filesystem::remove_all(dir, ec);
  svc.Stop();
  return 0;
}
