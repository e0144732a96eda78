#pragma once
// A download received into a file that only this process holds, so nothing
// anyone could run or install exists until the signature check has passed and
// the file is named on purpose; a failed check just closes it. The bytes sit
// in the system's file cache, not in the program's memory, so a download of
// any size costs the same few MiB.
//
// On Linux the file has no name at all (O_TMPFILE). Windows has no unnamed
// files: there it is a temporary file under a random name, opened for this
// process alone (no sharing) and deleted by the system when its handle
// closes, also when the program ends abruptly.
#include <cstdint>
#include <filesystem>
#include <span>

namespace ov::update {

class DownloadFile {
 public:
#ifdef _WIN32
  using native_handle_type = void*;  // a HANDLE
  static constexpr native_handle_type kNoHandle = nullptr;
#else
  using native_handle_type = int;  // a file descriptor
  static constexpr native_handle_type kNoHandle = -1;
#endif

  DownloadFile() = default;
  // A file on the file system of `directory` that only this process holds:
  // on Linux O_TMPFILE, or where the file system lacks it, a file made under a
  // random name and unlinked at once. Throws OsError.
  static DownloadFile create(const std::filesystem::path& directory);

  ~DownloadFile();
  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&& other) noexcept;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Appends at the end. Throws OsError (a full disk, say).
  void append(std::span<const std::uint8_t> bytes);

  native_handle_type native_handle() const { return handle_; }
  std::uint64_t size() const { return size_; }

  // Up to `count` bytes from the start (a format's magic bytes).
  std::uint64_t read_front(std::span<std::uint8_t> into) const;

  // Names the file `path` (which must not exist yet), with `mode` (POSIX
  // permissions; Windows gives the folder's): a link from /proc/self/fd when
  // the file system allows it, else a copy. Throws OsError.
  void link_as(const std::filesystem::path& path, unsigned mode = 0600) const;

#ifndef _WIN32
  // Writes the whole file into `out` (an open descriptor, at its offset), in
  // the kernel where it can. Throws OsError.
  void copy_to(int out) const;

  // The same file opened again, read only, with an offset of its own: what a
  // child process is given to read. The caller closes it. Throws OsError.
  int reopen_read_only() const;
#endif

 private:
  explicit DownloadFile(native_handle_type handle) : handle_(handle) {}
  void close();

  native_handle_type handle_ = kNoHandle;
  std::uint64_t size_ = 0;
  bool linkable_ = false;
};

// A read-only mapping of a whole download: archives and signatures over the
// raw bytes are read from it without a copy in the program's memory.
class MappedFile {
 public:
  // Throws OsError. An empty file gives an empty span.
  explicit MappedFile(const DownloadFile& file);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return bytes(); }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ov::update
