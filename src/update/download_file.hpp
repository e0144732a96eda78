#pragma once
// A download received into a file that has no name. Only this process holds
// it, by its descriptor, so nothing anyone could run or install exists until
// the signature check has passed and the file is named on purpose; a failed
// check just closes it. The bytes sit in the page cache, not in the program's
// memory, so a download of any size costs the same few MiB.
#include <cstdint>
#include <filesystem>
#include <span>

namespace ov::update {

class DownloadFile {
 public:
  DownloadFile() = default;
  // An unnamed file on the file system of `directory`: O_TMPFILE, or where the
  // file system lacks it, a file made under a random name and unlinked at once.
  // Throws OsError.
  static DownloadFile create(const std::filesystem::path& directory);

  ~DownloadFile();
  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&& other) noexcept;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Appends at the end. Throws OsError (a full disk, say).
  void append(std::span<const std::uint8_t> bytes);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

  // Up to `count` bytes from the start (a format's magic bytes).
  std::uint64_t read_front(std::span<std::uint8_t> into) const;

  // Names the file `path` (which must not exist yet), with `mode`: a link
  // from /proc/self/fd when the file system allows it, else a copy. Throws
  // OsError.
  void link_as(const std::filesystem::path& path, unsigned mode = 0600) const;

  // Writes the whole file into `out` (an open descriptor, at its offset), in
  // the kernel where it can. Throws OsError.
  void copy_to(int out) const;

  // The same file opened again, read only, with an offset of its own: what a
  // child process is given to read. The caller closes it. Throws OsError.
  int reopen_read_only() const;

 private:
  explicit DownloadFile(int fd) : fd_(fd) {}
  void close();

  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool linkable_ = false;
};

// A read-only mapping of a whole open file: archives and signatures over the
// raw bytes are read from it without a copy in the program's memory.
class MappedFile {
 public:
  // Throws OsError. An empty file gives an empty span.
  MappedFile(int fd, std::uint64_t size);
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
