// The hand-off's private files on a POSIX system.
#include "update/installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ov::update {

std::filesystem::path make_update_temp_dir(std::string_view app_name, std::string_view version) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) throw OsError(ec.value());
  std::string pattern = (base / (std::string(app_name) + "-" + std::string(version) + "-updater-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, hence the writable string, and creates the directory
  // with mode 0700.
  if (!mkdtemp(pattern.data())) throw OsError(errno);
  return pattern;
}

void write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode) {
  // O_EXCL makes an existing path fail, even a dangling link, so the cleanup below only ever
  // removes a file created here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw OsError(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      const int code = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw OsError(code);
    }
    // A write may take fewer bytes than asked; the loop continues from there.
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    throw OsError(code);
  }
}

}  // namespace ov::update
