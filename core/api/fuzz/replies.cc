// The readers of the service's replies: token texts, failure replies (their
// status mapping and the redaction of the request's tokens), batch upsert
// results, the export link and the file record a file call answers. The
// first byte picks the reader. Checks that no token survives in a failure
// text and that what a reader accepts is well-formed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/client.h"
#include "base/json.h"
#include "../internal.h"
#include "model/task.h"

namespace {

namespace internal = nimbrel::api::internal;

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string kToken = "eyJhbGciOi.eyJzdWIiOi.c2ln_token_Zm9v";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 5) {
    case 0: {
      auto t = internal::TokenText(body);
      if (t) check(internal::ValidToken(*t) && t->find("_token_") != std::string::npos);
      break;
    }
    case 1: {
      // A failure page that may repeat the token anywhere.
      std::string page(body);
      size_t at = data[1] % (page.size() + 1);
      page.insert(at, kToken);
      page.resize(std::min(page.size(), internal::kFailureReadLimit));  // read no deeper
      int status = 400 + data[1] % 200;
      nimbrel::base::Error e = internal::StatusFailure(status, internal::Redact(page, {kToken}));
      check(static_cast<bool>(e));
      check(e.text().find(kToken) == std::string::npos);
      check(e.text().size() <= internal::kMessageLimit || e.Is(nimbrel::api::ErrSessionExpired()) ||
            e.text().rfind("the server returned an error", 0) == 0);
      check(nimbrel::base::IsValidUTF8(e.text()) || !nimbrel::base::IsValidUTF8(page));
      break;
    }
    case 2: {
      auto r = internal::DecodeBatchResults(body, {kToken});
      if (r) {
        for (const auto& b : *r) check(b.Error.find(kToken) == std::string::npos);
      }
      break;
    }
    case 3: {
      // The link lies under the base; "/api/v1/" alone is the base and "/".
      auto link = internal::ExportLink(body, "http://127.0.0.1:1/api/v1");
      if (link) check(link->rfind("http://127.0.0.1:1/api/v1/", 0) == 0);
      break;
    }
    case 4: {
      nimbrel::model::File f;
      if (!f.UnmarshalJSON(body)) check(nimbrel::base::ValidJSON(f.MarshalJSON()));
      break;
    }
  }
  return 0;
}
