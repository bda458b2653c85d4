// The stand-in's kept state: what a service started over the same data
// folder carries on with (Options::keep). One JSON document, "state.json"
// beside the stored files:
//
//   {"format":1,"secret":"<the token-signing key>",
//    "accounts":[{"uid":1,"email":"…","quota":…,"calPassword":"…",
//                 "tasks":["<task record JSON>",…],
//                 "files":[{"record":"<file record JSON>","blob":"blob-3.bin"},…]}],
//    "sessions":[{"hash":"<SHA-256 of the token, hex>","uid":1,"expiresAt":<Unix s>}]}
//
// Rows are kept as the exact texts the service serves. Session tokens are
// kept only as their hashes, as the service itself holds them; download and
// export tokens and login codes are short-lived and not kept. A blob is a
// plain file name inside the data folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nimbrel::testservice {

struct SavedFile {
  std::string record;  // the file record's JSON text
  std::string blob;    // the file name of its bytes; empty when none
};

struct SavedAccount {
  uint64_t uid = 0;
  std::string email;
  int64_t quota = 0;
  std::string calPassword;
  std::vector<std::string> tasks;  // the task records' JSON texts
  std::vector<SavedFile> files;
};

struct SavedSession {
  std::string hash;  // lower-case hex SHA-256 of the token
  uint64_t uid = 0;
  int64_t expiresAt = 0;  // Unix seconds
};

struct SavedState {
  std::string secret;
  std::vector<SavedAccount> accounts;
  std::vector<SavedSession> sessions;
};

std::string EncodeState(const SavedState& state);

// Reads a document EncodeState wrote. Anything else (another format, a
// value of the wrong type, an account without an address, two accounts with
// one uid or address, a blob name with a path in it) is an error naming
// what is wrong, and nothing is taken.
base::Result<SavedState> DecodeState(std::string_view text);

}  // namespace nimbrel::testservice
