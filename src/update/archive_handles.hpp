#pragma once
// libarchive handles that free themselves, and the library's last error as
// text, for the updater's archive readers.
#include <archive.h>

#include <string>

#include "unique_handle.hpp"

namespace ov::update {

// ReadArchive reader(archive_read_new()); empty when the library is out of memory.
using ReadArchive = UniqueHandle<archive*, archive_read_free>;
using WriteArchive = UniqueHandle<archive*, archive_write_free>;

// The library's message for the last failure on `a`, or `fallback` when it
// has none.
inline std::string archive_error(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text ? text : fallback;
}

}  // namespace ov::update
