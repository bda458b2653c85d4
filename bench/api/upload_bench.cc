// A 1 GiB upload (a sparse file) through the service client's "file/add" to
// the local stand-in on 127.0.0.1 (in this process), beside a bare libcurl
// upload of the same file to the same endpoint; and how far the resident
// set grows while it streams.
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "api/client.h"
#include "base/context.h"
#include "benchkit.h"
#include "model/task.h"
#include "testservice/testservice.h"

namespace {

using namespace nimbrel;

const off_t kSize = bench::Pick(off_t{1} << 30, off_t{8} << 20);
constexpr char kAccount[] = "up@example.com";

double MB(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The same multipart POST with bare libcurl: the three fields, then the file
// part read by libcurl itself (its length known in advance).
bool RawUpload(const std::string& url, const std::string& token, const std::string& path,
               const model::File& f) {
  CURL* h = curl_easy_init();
  std::string auth = "Authorization: Bearer " + token;
  curl_slist* hd = curl_slist_append(nullptr, auth.c_str());
  hd = curl_slist_append(hd, "Expect:");
  curl_mime* mime = curl_mime_init(h);
  auto field = [&](const char* name, const std::string& value) {
    curl_mimepart* p = curl_mime_addpart(mime);
    curl_mime_name(p, name);
    curl_mime_data(p, value.c_str(), CURL_ZERO_TERMINATED);
  };
  field("fid", f.ID);
  field("taskid", f.TaskID);
  field("name", f.Name);
  curl_mimepart* p = curl_mime_addpart(mime);
  curl_mime_name(p, "file");
  curl_mime_filedata(p, path.c_str());
  curl_mime_filename(p, f.Name.c_str());
  curl_mime_type(p, "video/quicktime");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hd);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200) {
    std::fprintf(stderr, "raw upload failed: %s, status %ld\n", curl_easy_strerror(rc), status);
  }
  curl_mime_free(mime);
  curl_slist_free_all(hd);
  curl_easy_cleanup(h);
  return rc == CURLE_OK && status == 200;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string path = bench::Dir() + "/upload-1g.mov";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, kSize) != 0) {
    std::fprintf(stderr, "cannot make %s\n", path.c_str());
    return 1;
  }
  ::close(fd);

  testservice::Service svc;
  if (base::Error e = svc.Start()) {
    std::fprintf(stderr, "cannot start the stand-in: %s\n", e.text().c_str());
    return 1;
  }
  const std::string token = svc.IssueToken(kAccount);
  api::Client client(svc.BaseURL());
  client.SetToken([&] { return token; });

  model::Task task;
  task.ID = model::NewID();
  task.Name = "holder";
  task.Normalise();
  if (base::Error e = client.UpsertTask(base::Context::Background(), task)) {
    std::fprintf(stderr, "cannot add the task: %s\n", e.text().c_str());
    return 1;
  }
  model::File file;
  file.ID = model::NewID();  // every upload replaces the same file's bytes
  file.TaskID = task.ID;
  file.Name = "upload-1g.mov";

  // Resident-set growth over the first upload, sampled at every progress
  // report (five a second) and at the end.
  malloc_trim(0);
  size_t base = bench::RssBytes();
  size_t peak = base;
  double bestClient = 0, bestRaw = 0;
  for (int i = 0; i < bench::Pick(3, 1); ++i) {
    bool ok = false;
    double s = bench::TimeSeconds([&] {
      auto r = client.AddFile(base::Context::Background(), path,
                              [&](double) { peak = std::max(peak, bench::RssBytes()); }, file);
      ok = r && r->Size == int64_t{kSize};
      if (!r) std::fprintf(stderr, "upload failed: %s\n", r.error().text().c_str());
    });
    peak = std::max(peak, bench::RssBytes());
    if (ok) bestClient = std::max(bestClient, MB(kSize) / s);
    double r = bench::TimeSeconds([&] { ok = RawUpload(svc.BaseURL() + "/file/add", token, path, file); });
    if (ok) bestRaw = std::max(bestRaw, MB(kSize) / r);
  }

  if (bestClient == 0 || bestRaw == 0) {
    std::fprintf(stderr, "no upload completed\n");
    return 1;
  }
  bench::Record({"api.upload.1g", "MB/s", bestClient, "raw libcurl upload, MB/s", bestRaw});
  bench::Record({"api.upload.rss", "MB", MB(peak - base), "limit", 16});
  svc.Stop();
  ::unlink(path.c_str());
  return 0;
}
