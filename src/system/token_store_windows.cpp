// The remembered session token on Windows: protected for the current user by
// the system's data-protection facility (CryptProtectData), with entropy tied
// to the application's identifier so that another program of the same user
// cannot unprotect it by accident, and kept in one file of its own.
#include "system/token_store.hpp"
#include "system/token_store_windows.hpp"

#include <windows.h>
#include <dpapi.h>
#include <shlobj.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/command.hpp"
#include "names.hpp"
#include "random_name.hpp"
#include "text_windows.hpp"
#include "utf8.hpp"
#include "windows_handle.hpp"

namespace ov::host {

namespace {

// Stored with the protected token and shown by tools that list protected
// blobs (never the token): the text every earlier version wrote.
constexpr const wchar_t* kDescription = L"" OV_PRODUCT_NAME " session";

[[noreturn]] void fail(const char* operation, DWORD code) {
  throw bridge::CommandError(std::string("Failed to ") + operation +
                             " the session token: " + windows::system_message(code));
}

std::string entropy_for(std::string_view identifier) {
  std::string entropy(identifier);
  entropy.push_back('\0');
  entropy += kTokenAttribute;
  return entropy;
}

DATA_BLOB blob_of(const std::string& bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Frees what CryptProtectData/CryptUnprotectData allocated, wiping a plain
// token first.
struct LocalBlob {
  DATA_BLOB blob{};
  bool secret = false;
  ~LocalBlob() {
    if (!blob.pbData) return;
    if (secret) SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
};

bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The whole entry, or nothing when there is none. Throws on other errors.
std::optional<std::string> read_entry(const std::filesystem::path& file) {
  windows::Handle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (missing(code)) return std::nullopt;
    fail("read", code);
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle.get(), &size)) fail("read", GetLastError());
  // A protected token is small; anything large is not one of ours.
  if (size.QuadPart > 1 << 20) return std::string();
  std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!ReadFile(handle.get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr))
      fail("read", GetLastError());
    if (n == 0) break;
    done += n;
  }
  bytes.resize(done);
  return bytes;
}

// Writes a new file beside `file` and moves it into place in one step, so a
// reader sees the old entry or the new one, never a part of either.
void write_entry(const std::filesystem::path& file, const DATA_BLOB& bytes) {
  if (!CreateDirectoryW(file.parent_path().c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    fail("store", GetLastError());
  const std::filesystem::path temporary = file.parent_path() / (file.filename().wstring() + L"." +
                                                                windows::wide(random_name(16), "suffix") + L".tmp");
  {
    windows::Handle handle(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) fail("store", GetLastError());
    DWORD written = 0;
    if (!WriteFile(handle.get(), bytes.pbData, bytes.cbData, &written, nullptr) || written != bytes.cbData ||
        !FlushFileBuffers(handle.get())) {
      const DWORD code = GetLastError();
      handle.reset();
      DeleteFileW(temporary.c_str());
      fail("store", code);
    }
  }
  if (!MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(temporary.c_str());
    fail("store", code);
  }
}

}  // namespace

bool unprotect_failure_means_damaged(unsigned long code) {
  return code == ERROR_INVALID_DATA || code == static_cast<unsigned long>(NTE_BAD_DATA);
}

std::filesystem::path token_entry_file(std::string_view identifier) {
  wchar_t* folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(result)) {
    if (folder) CoTaskMemFree(folder);
    fail("find the folder of", static_cast<DWORD>(result));
  }
  std::filesystem::path base(folder);
  CoTaskMemFree(folder);
  return base / windows::wide(identifier, "the application identifier") /
         windows::wide(kTokenAttribute, "the entry's name");
}

TokenStore::TokenStore(std::string schema) : schema_(std::move(schema)) {}

std::optional<std::string> TokenStore::load() {
  std::lock_guard lock(mutex_);
  const auto file = token_entry_file(schema_);
  const auto stored = read_entry(file);
  if (!stored) return std::nullopt;

  const std::string entropy = entropy_for(schema_);
  DATA_BLOB in = blob_of(*stored);
  DATA_BLOB extra = blob_of(entropy);
  LocalBlob out;
  out.secret = true;
  std::optional<std::string> token;
  if (!stored->empty()) {
    if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
      // A failure that may pass keeps the entry for the next start: the
      // user stays remembered once the system's service answers again.
      const DWORD code = GetLastError();
      if (!unprotect_failure_means_damaged(code)) fail("read", code);
    } else {
      std::string_view text(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
      if (!text.empty() && is_valid_utf8(text)) token.emplace(text);
    }
  }
  // Bytes the system calls invalid (damaged, or another identifier's) or
  // that hold no text: treat it as no entry, and do not trip over it again.
  if (!token) clear_locked("remove the damaged entry of");
  return token;
}

void TokenStore::save(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (token.empty()) {
    clear_locked("remove");
    return;
  }
  const std::string plain(token);
  const std::string entropy = entropy_for(schema_);
  DATA_BLOB in = blob_of(plain);
  DATA_BLOB extra = blob_of(entropy);
  LocalBlob out;
  if (!CryptProtectData(&in, kDescription, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    fail("protect", GetLastError());
  write_entry(token_entry_file(schema_), out.blob);
}

void TokenStore::clear() {
  std::lock_guard lock(mutex_);
  clear_locked("remove");
}

void TokenStore::clear_locked(const char* operation) {
  const auto file = token_entry_file(schema_);
  if (!DeleteFileW(file.c_str())) {
    const DWORD code = GetLastError();
    if (!missing(code)) fail(operation, code);
  }
}

}  // namespace ov::host
