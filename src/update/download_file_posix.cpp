/*
 * Keeps a download in a file that has no name while it grows, and gives it one only when asked.
 * create() opens it, append() extends it at the descriptor's own offset, and the readers use
 * explicit positions so that this offset stays at the end. size_ counts the appended bytes and
 * bounds both the copy and the mapping. The descriptor is owned by one object at a time, with -1
 * for none, and system failures surface as OsError.
 */
#include "update/download_file.hpp"

#include "update/platform.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace ov::update {
namespace {

// Leads to the open file itself, so it works even though the file has no name in any folder.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void write_all(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    // write may take fewer bytes than offered, so the loop goes on with the rest.
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

}  // namespace

DownloadFile DownloadFile::create(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    DownloadFile file(fd);
    // A file opened with O_TMPFILE and without O_EXCL can be given a name later by linkat; the
    // unlinked fallback below cannot, so there the flag is not set.
    file.linkable_ = true;
    return file;
  }
  // Only a missing O_TMPFILE is worked around; a folder that is not there or
  // not writable fails as it is.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw OsError(errno);
  std::string pattern = (directory / ".ostrevin-download-XXXXXX").string();
  const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (named < 0) throw OsError(errno);
  ::unlink(pattern.c_str());
  return DownloadFile(named);
}

DownloadFile::~DownloadFile() { close(); }

// The source is left with -1, so its destructor closes nothing and the descriptor is closed once.
DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(std::exchange(other.size_, 0)),
      linkable_(std::exchange(other.linkable_, false)) {}

DownloadFile& DownloadFile::operator=(DownloadFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    size_ = std::exchange(other.size_, 0);
    linkable_ = std::exchange(other.linkable_, false);
  }
  return *this;
}

void DownloadFile::close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
  size_ = 0;
}

void DownloadFile::append(std::span<const std::uint8_t> bytes) {
  if (handle_ < 0) throw OsError(EBADF);
  write_all(handle_, bytes.data(), bytes.size());
  // Raised only after write_all has returned, so a failed append leaves the count as it was.
  size_ += bytes.size();
}

std::uint64_t DownloadFile::read_front(std::span<std::uint8_t> into) const {
  std::uint64_t done = 0;
  while (done < into.size()) {
    // pread leaves the file offset alone, so a later append still lands at the end.
    const ssize_t n = ::pread(handle_, into.data() + done, into.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError(errno);
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

// Neither way replaces an existing file: linkat fails with EEXIST, which is thrown, and the copy
// opens with O_EXCL.
void DownloadFile::link_as(const std::filesystem::path& path, unsigned mode) const {
  if (handle_ < 0) throw OsError(EBADF);
  if (linkable_) {
    // The file was created with 0600, so its final mode is set before the name appears.
    if (::fchmod(handle_, mode) != 0) throw OsError(errno);
    if (::linkat(AT_FDCWD, fd_path(handle_).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    // Without /proc, or across file systems: a copy does the same.
    if (errno != ENOENT && errno != EXDEV && errno != EPERM && errno != EOPNOTSUPP) throw OsError(errno);
  }
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) throw OsError(errno);
  try {
    copy_to(out);
    if (::close(out) != 0) throw OsError(errno);
  } catch (...) {
    ::close(out);
    ::unlink(path.c_str());
    throw;
  }
}

void DownloadFile::copy_to(int out) const {
  if (handle_ < 0) throw OsError(EBADF);
  loff_t from = 0;
  const auto total = static_cast<loff_t>(size_);
  while (from < total) {
    // `from` is advanced by the call, while `out` moves by its own offset; the buffered loop can
    // therefore take over midway.
    const ssize_t n = ::copy_file_range(handle_, &from, out, nullptr, static_cast<std::size_t>(total - from), 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throw OsError(errno);
    // The kernel cannot copy between these two: through a small buffer.
    std::vector<std::uint8_t> buffer(std::size_t{256} << 10);
    while (from < total) {
      const ssize_t got = ::pread(handle_, buffer.data(), buffer.size(), from);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw OsError(errno);
      if (got == 0) break;
      write_all(out, buffer.data(), static_cast<std::size_t>(got));
      from += got;
    }
  }
  if (from != total) throw OsError(EIO);
}

// The caller owns the descriptor returned. Opening through /proc gives it an offset of its own,
// starting at 0, whereas the duplicate shares handle_'s, so winding it back moves the place where
// append() would write.
int DownloadFile::reopen_read_only() const {
  if (handle_ < 0) throw OsError(EBADF);
  const int fd = ::open(fd_path(handle_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  // Without /proc: a duplicate, wound back (nothing writes to the file any more).
  const int copy = ::fcntl(handle_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw OsError(errno);
  if (::lseek(copy, 0, SEEK_SET) != 0) {
    // Saved first, since close may overwrite errno.
    const int code = errno;
    ::close(copy);
    throw OsError(code);
  }
  return copy;
}

MappedFile::MappedFile(const DownloadFile& file) {
  const std::uint64_t size = file.size();
  // mmap refuses a length of zero, so an empty file gets no mapping.
  if (size == 0) return;
  void* block = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, file.native_handle(), 0);
  if (block == MAP_FAILED) throw OsError(errno);
  ::madvise(block, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  data_ = static_cast<const std::uint8_t*>(block);
  size_ = static_cast<std::size_t>(size);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace ov::update
