// The minimal ZIP archive support of the stand-in's export and import.
//
// ZipWriter writes stored (uncompressed) entries to a file, one after the
// other, streaming each entry's bytes and patching its local header once
// its size and CRC-32 are known; no data descriptors, no ZIP64 (entries and
// archives stay below 4 GiB); names that are not ASCII are marked as UTF-8.
// ReadZipEntries and ForEachZipEntry read chosen entries of an archive,
// stored or deflated, through its central directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace nimbrel::testservice {

class ZipWriter {
 public:
  // Writes to f (opened for writing and seeking; the caller closes it).
  // dosTime/dosDate are the entries' MS-DOS modification time and date.
  ZipWriter(FILE* f, uint16_t dosTime, uint16_t dosDate) : f_(f), time_(dosTime), date_(dosDate) {}

  base::Error Begin(const std::string& name);
  base::Error Write(std::string_view data);
  base::Error End();
  // Writes the central directory; no entry may be open.
  base::Error Finish();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
  };
  FILE* f_;
  uint16_t time_, date_;
  std::vector<Entry> entries_;
  bool open_ = false;
  uint64_t pos_ = 0;
};

// The MS-DOS time and date of a Unix time (UTC), years 1980..2107.
void DosDateTime(int64_t unixSeconds, uint16_t* dosTime, uint16_t* dosDate);

// Reads the entries with the given names from the archive at path; entries
// missing from the archive are missing from the result. An entry larger
// than maxSize, a damaged archive, an unsupported method or a CRC mismatch
// is an error.
base::Result<std::map<std::string, std::string>> ReadZipEntries(const std::string& path,
                                                               const std::set<std::string>& names,
                                                               uint64_t maxSize);

// The same, one entry at a time: fn gets each chosen entry's bytes in the
// archive's order and may keep them; its error ends the reading and is
// returned. Only one entry is held in memory at once.
base::Error ForEachZipEntry(const std::string& path, const std::set<std::string>& names, uint64_t maxSize,
                            const std::function<base::Error(const std::string& name, std::string data)>& fn);

}  // namespace nimbrel::testservice
