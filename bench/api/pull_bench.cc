// Streamed pulls through the service client from the local stand-in on
// 127.0.0.1 (in this process): tasks decoded per second, beside a bare
// libcurl download of the same reply; and how far the resident set grows
// while 10,000 and 100,000 tasks stream by.
#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "benchkit.h"
#include "testservice/testservice.h"

namespace {

using namespace nimbrel;

const int64_t kBig = bench::Pick<int64_t>(100'000, 1'000);
const int64_t kSmall = bench::Pick<int64_t>(10'000, 100);
constexpr char kBigAccount[] = "big@example.com";
constexpr char kSmallAccount[] = "small@example.com";

double MB(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// One pull through the client; returns the tasks it delivered. The batch
// callback only counts (no merge), and samples the resident set.
int64_t ClientPull(api::Client& c, size_t* peakRss) {
  int64_t n = 0;
  base::Error e = c.FetchTasks(base::Context::Background(), std::nullopt, [&](std::vector<model::Task> b) {
    n += static_cast<int64_t>(b.size());
    if (peakRss) *peakRss = std::max(*peakRss, bench::RssBytes());
    return base::Error();
  });
  if (e) std::fprintf(stderr, "pull failed: %s\n", e.text().c_str());
  return n;
}

// The same GET with bare libcurl, the body thrown away; returns its bytes.
size_t RawPull(const std::string& url, const std::string& token) {
  size_t bytes = 0;
  CURL* h = curl_easy_init();
  std::string auth = "Authorization: Bearer " + token;
  curl_slist* hd = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hd);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 300L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void* ud) {
    *static_cast<size_t*>(ud) += s * n;
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) std::fprintf(stderr, "raw pull failed: %s\n", curl_easy_strerror(rc));
  curl_slist_free_all(hd);
  curl_easy_cleanup(h);
  return bytes;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testservice::Service svc;
  if (base::Error e = svc.Start()) {
    std::fprintf(stderr, "cannot start the stand-in: %s\n", e.text().c_str());
    return 1;
  }
  svc.SeedTasks(kSmallAccount, kSmall, 11);
  svc.SeedTasks(kBigAccount, kBig, 7);
  const std::string bigToken = svc.IssueToken(kBigAccount);
  const std::string smallToken = svc.IssueToken(kSmallAccount);

  api::Client big(svc.BaseURL());
  big.SetToken([&] { return bigToken; });
  api::Client small(svc.BaseURL());
  small.SetToken([&] { return smallToken; });

  // Resident-set growth first, before the timed runs leave freed memory
  // behind in the allocator. A one-task warm-up loads libcurl's state.
  {
    std::string t = svc.IssueToken("warm@example.com");
    svc.SeedTasks("warm@example.com", 1);
    api::Client warm(svc.BaseURL());
    warm.SetToken([&] { return t; });
    ClientPull(warm, nullptr);
  }
  // Free heap pages go back to the system first, so that whatever the pull
  // touches shows in the resident set (seeding left much freed memory).
  malloc_trim(0);
  size_t base10 = bench::RssBytes();
  size_t peak10 = base10;
  ClientPull(small, &peak10);
  peak10 = std::max(peak10, bench::RssBytes());
  malloc_trim(0);
  size_t base100 = bench::RssBytes();
  size_t peak100 = base100;
  ClientPull(big, &peak100);
  peak100 = std::max(peak100, bench::RssBytes());

  // Throughput: client and bare libcurl alternate; the best of five each.
  const std::string url = svc.BaseURL() + "/tasks/get/all";
  double bestClient = 0, bestRaw = 0;
  size_t bodyBytes = 0;
  for (int i = 0; i < bench::Pick(5, 1); ++i) {
    int64_t n = 0;
    double s = bench::TimeSeconds([&] { n = ClientPull(big, nullptr); });
    if (n == kBig) bestClient = std::max(bestClient, static_cast<double>(n) / s);
    double r = bench::TimeSeconds([&] { bodyBytes = RawPull(url, bigToken); });
    if (bodyBytes > 0) bestRaw = std::max(bestRaw, static_cast<double>(kBig) / r);
  }
  std::printf("reply of %lld tasks: %.1f MB\n", static_cast<long long>(kBig), MB(bodyBytes));

  if (bestClient == 0 || bestRaw == 0) {
    std::fprintf(stderr, "no pull delivered every task\n");
    return 1;
  }
  bench::Record({"api.pull.decode", "tasks/s", bestClient, "raw libcurl download, tasks/s", bestRaw});
  bench::Record({"api.pull.rss10k", "MB", MB(peak10 - base10), "limit", 32});
  bench::Record({"api.pull.rss100k", "MB", MB(peak100 - base100), "api.pull.rss10k", MB(peak10 - base10)});
  svc.Stop();
  return 0;
}
