// The download's file on Windows: a temporary file under a random name,
// shared with no one and deleted by the system when its handle closes.
#include "update/download_file.hpp"

#include "update/platform.hpp"
#include "random_name.hpp"
#include "text_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace ov::update {
namespace {

[[noreturn]] void fail(DWORD code) { throw OsError(static_cast<int>(code ? code : ERROR_GEN_FAILURE)); }
[[noreturn]] void fail_last() { fail(GetLastError()); }

std::wstring download_name() {
  return L".ostrevin-download-" + windows::wide(random_name(24), "the download's name") + L".tmp";
}

// Reads up to `length` bytes at `offset`; answers how many there were.
DWORD read_at(HANDLE file, std::uint64_t offset, void* into, DWORD length) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(file, into, length, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    fail_last();
  }
  return got;
}

void write_all(HANDLE file, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data, piece, &written, nullptr)) fail_last();
    if (written == 0) fail(ERROR_WRITE_FAULT);
    data += written;
    length -= written;
  }
}

}  // namespace

DownloadFile DownloadFile::create(const std::filesystem::path& directory) {
  // A clash with an existing name (CREATE_NEW) is retried under another.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::filesystem::path path = directory / download_name();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_FLAG_DELETE_ON_CLOSE,
                              nullptr);
    if (file != INVALID_HANDLE_VALUE) return DownloadFile(file);
    if (GetLastError() != ERROR_FILE_EXISTS) fail_last();
  }
  fail(ERROR_FILE_EXISTS);
}

DownloadFile::~DownloadFile() { close(); }

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), size_(std::exchange(other.size_, 0)),
      linkable_(std::exchange(other.linkable_, false)) {}

DownloadFile& DownloadFile::operator=(DownloadFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    size_ = std::exchange(other.size_, 0);
    linkable_ = std::exchange(other.linkable_, false);
  }
  return *this;
}

void DownloadFile::close() {
  if (handle_ != kNoHandle) CloseHandle(handle_);  // the system deletes the file now
  handle_ = kNoHandle;
  size_ = 0;
}

void DownloadFile::append(std::span<const std::uint8_t> bytes) {
  if (handle_ == kNoHandle) fail(ERROR_INVALID_HANDLE);
  write_all(handle_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

std::uint64_t DownloadFile::read_front(std::span<std::uint8_t> into) const {
  if (handle_ == kNoHandle) fail(ERROR_INVALID_HANDLE);
  std::uint64_t done = 0;
  while (done < into.size()) {
    const DWORD got = read_at(handle_, done, into.data() + done,
                              static_cast<DWORD>(std::min<std::uint64_t>(into.size() - done, 1u << 30)));
    if (got == 0) break;
    done += got;
  }
  return done;
}

void DownloadFile::link_as(const std::filesystem::path& path, unsigned) const {
  if (handle_ == kNoHandle) fail(ERROR_INVALID_HANDLE);
  // The file the system deletes on close cannot be given a lasting name, so
  // the named file is a copy, made only now.
  HANDLE out = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) fail_last();
  try {
    std::vector<std::uint8_t> buffer(std::size_t{256} << 10);
    std::uint64_t from = 0;
    while (from < size_) {
      const DWORD got = read_at(handle_, from, buffer.data(),
                                static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), size_ - from)));
      if (got == 0) fail(ERROR_HANDLE_EOF);
      write_all(out, buffer.data(), got);
      from += got;
    }
    if (!FlushFileBuffers(out)) fail_last();
  } catch (...) {
    // A half-written copy is removed with its handle.
    FILE_DISPOSITION_INFO remove{TRUE};
    SetFileInformationByHandle(out, FileDispositionInfo, &remove, sizeof remove);
    CloseHandle(out);
    throw;
  }
  if (!CloseHandle(out)) fail_last();
}

MappedFile::MappedFile(const DownloadFile& file) {
  const std::uint64_t size = file.size();
  if (size == 0) return;
  if (size > SIZE_MAX) fail(ERROR_NOT_ENOUGH_MEMORY);
  HANDLE mapping = CreateFileMappingW(file.native_handle(), nullptr, PAGE_READONLY, static_cast<DWORD>(size >> 32),
                                      static_cast<DWORD>(size), nullptr);
  if (!mapping) fail_last();
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  const DWORD code = GetLastError();
  // The view keeps the mapping alive on its own.
  CloseHandle(mapping);
  if (!view) fail(code);
  data_ = static_cast<const std::uint8_t*>(view);
  size_ = static_cast<std::size_t>(size);
}

MappedFile::~MappedFile() {
  if (data_) UnmapViewOfFile(data_);
}

}  // namespace ov::update
