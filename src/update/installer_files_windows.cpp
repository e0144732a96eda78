// The hand-off's files on Windows: a new folder of the user's temporary
// folder, and the installer written into it as a new file.
#include "update/installer.hpp"

#include <windows.h>
#include <bcrypt.h>

#include "text_windows.hpp"

namespace ov::update {

namespace {

std::string random_name_part() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t bytes[6];
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    throw OsError(ERROR_GEN_FAILURE);
  std::string out;
  // 62 letters and digits: 256 % 62 leaves a slight lean, harmless for a name.
  for (auto b : bytes) out.push_back(alphabet[b % (sizeof alphabet - 1)]);
  return out;
}

struct Handle {
  HANDLE value = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
};

}  // namespace

std::filesystem::path make_update_temp_dir(std::string_view app_name, std::string_view version) {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) throw OsError(static_cast<int>(GetLastError() ? GetLastError() : ERROR_BUFFER_OVERFLOW));
  const std::wstring prefix =
      windows::wide(std::string(app_name) + "-" + std::string(version) + "-updater-", "the update's name");
  // A name taken by another folder gets another draw; the folder is never
  // one that existed before.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path directory =
        std::filesystem::path(base) / (prefix + windows::wide(random_name_part(), "name"));
    if (CreateDirectoryW(directory.c_str(), nullptr)) return directory;
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw OsError(static_cast<int>(GetLastError()));
  }
  throw OsError(ERROR_ALREADY_EXISTS);
}

// The user's temporary folder is private to the user on Windows; `mode` has
// no counterpart here.
void write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned) {
  Handle handle{CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (handle.value == INVALID_HANDLE_VALUE) throw OsError(static_cast<int>(GetLastError()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle.value, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      const DWORD code = GetLastError();
      CloseHandle(handle.value);
      handle.value = INVALID_HANDLE_VALUE;
      DeleteFileW(path.c_str());
      throw OsError(static_cast<int>(code ? code : ERROR_WRITE_FAULT));
    }
    done += written;
  }
  if (!CloseHandle(handle.value)) {
    const DWORD code = GetLastError();
    handle.value = INVALID_HANDLE_VALUE;
    DeleteFileW(path.c_str());
    throw OsError(static_cast<int>(code));
  }
  handle.value = INVALID_HANDLE_VALUE;
}

}  // namespace ov::update
