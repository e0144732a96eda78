// The hand-off's files on Windows: a new folder of the user's temporary
// folder, and the installer written into it as a new file.
#include "update/installer.hpp"

#include <windows.h>

#include <vector>

#include "random_name.hpp"
#include "text_windows.hpp"
#include "windows_handle.hpp"

namespace ov::update {

namespace {

// A security descriptor whose access list, its own rather than inherited from
// the temporary folder, gives full control to this user and to the system and
// nothing to anyone else; what is made inside inherits it. An installer loads
// libraries from its own folder first: no other program may place one there.
class PrivateFolderSecurity {
 public:
  PrivateFolderSecurity() {
    windows::Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) fail();
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) fail();
    user_.resize(size);
    if (!GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) fail();
    const PSID user = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    DWORD system_size = SECURITY_MAX_SID_SIZE;
    system_.resize(system_size);
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_.data(), &system_size)) fail();

    const DWORD acl_size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + GetLengthSid(user) +
                           GetLengthSid(system_.data());
    acl_.resize(acl_size);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    constexpr DWORD kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, kInherited, FILE_ALL_ACCESS, user) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, kInherited, FILE_ALL_ACCESS, system_.data()) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      fail();
    attributes_.lpSecurityDescriptor = &descriptor_;
  }
  PrivateFolderSecurity(const PrivateFolderSecurity&) = delete;
  PrivateFolderSecurity& operator=(const PrivateFolderSecurity&) = delete;

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  [[noreturn]] static void fail() { throw OsError(static_cast<int>(GetLastError() ? GetLastError() : ERROR_GEN_FAILURE)); }

  std::vector<BYTE> user_, system_, acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

}  // namespace

std::filesystem::path make_update_temp_dir(std::string_view app_name, std::string_view version) {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) throw OsError(static_cast<int>(GetLastError() ? GetLastError() : ERROR_BUFFER_OVERFLOW));
  const std::wstring prefix =
      windows::wide(std::string(app_name) + "-" + std::string(version) + "-updater-", "the update's name");
  PrivateFolderSecurity security;
  // A name taken by another folder gets another draw; the folder is never
  // one that existed before.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path directory =
        std::filesystem::path(base) / (prefix + windows::wide(random_name(6), "name"));
    if (CreateDirectoryW(directory.c_str(), security.attributes())) return directory;
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw OsError(static_cast<int>(GetLastError()));
  }
  throw OsError(ERROR_ALREADY_EXISTS);
}

// The user's temporary folder is private to the user on Windows; `mode` has
// no counterpart here.
void write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned) {
  windows::Handle handle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) throw OsError(static_cast<int>(GetLastError()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      const DWORD code = GetLastError();
      handle.reset();
      DeleteFileW(path.c_str());
      throw OsError(static_cast<int>(code ? code : ERROR_WRITE_FAULT));
    }
    done += written;
  }
  // Closed here, not by the owner: a failed close may have lost what was written.
  if (!CloseHandle(handle.release())) {
    const DWORD code = GetLastError();
    DeleteFileW(path.c_str());
    throw OsError(static_cast<int>(code));
  }
}

}  // namespace ov::update
