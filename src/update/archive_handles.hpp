#pragma once
// libarchive handles that free themselves, and the library's last error as
// text, for the updater's archive readers.
#include <archive.h>

#include <string>

namespace ov::update {

struct ReadArchive {
  archive* handle = archive_read_new();
  ReadArchive() = default;
  ReadArchive(const ReadArchive&) = delete;
  ReadArchive& operator=(const ReadArchive&) = delete;
  ~ReadArchive() { archive_read_free(handle); }
};

// The library's message for the last failure on `a`, or `fallback` when it
// has none.
inline std::string archive_error(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text ? text : fallback;
}

}  // namespace ov::update
