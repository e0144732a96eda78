// ostrevin-engine-setup.exe: installs the system's web engine (the WebView2
// runtime) when the installer finds it missing. It downloads the engine's
// evergreen bootstrapper from its publisher's fixed https address, checks the
// file's Authenticode signature (a whole chain to a trusted root, the signer
// being the engine's publisher, under a code-signing authority and a root of
// the publisher's: setup/engine_publisher.hpp) and only then runs it silently,
// answering its exit code. A refused download is never given a name on disk:
// it lives in a delete-on-close file that only this process can open; the
// checked copy that runs gets a folder only this user and the system can
// write to.
//
//   ostrevin-engine-setup.exe [--url HTTPS-URL]
//
// The option exists for the tests under wine alone (a loopback server); the
// installer never passes it.
//
// Exit status: 0 when the bootstrapper ran and succeeded; one of the codes
// below for a failure of ours, with one line on stderr saying why; otherwise
// the bootstrapper's own exit code (one that would read as ours becomes 1).
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/engine_publisher.hpp"
#include "text_windows.hpp"
#include "update/download_file.hpp"
#include "update/http_client.hpp"
#include "update/installer.hpp"
#include "update/platform.hpp"
#include "windows_handle.hpp"

namespace {

// The publisher's permanent link to the evergreen bootstrapper; it redirects
// to the current file on the publisher's download servers.
constexpr std::string_view kBootstrapperUrl = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
// The bootstrapper is under 2 MiB; anything far larger is not it.
constexpr std::uint64_t kMaxBootstrapperBytes = std::uint64_t{8} << 20;
constexpr std::string_view kBootstrapperArguments = "/silent /install";

enum Exit : int {
  kSucceeded = 0,
  kBootstrapperFailed = 1,  // its own code collided with one of ours
  kUsage = 2,
  kDownloadFailed = 3,
  kTooLarge = 4,
  kNotTrusted = 5,
  kWrongPublisher = 6,
  kCannotRun = 7,
  kInternal = 8,
};
constexpr int kLastOwnCode = kInternal;

struct Failure {
  int code;
  std::string message;
};

void say(const std::string& line) {
  std::fprintf(stderr, "ostrevin-engine-setup: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string utf8(std::wstring_view text) { return ov::windows::to_utf8(text).value_or("(text that is not UTF-16)"); }

std::string hex(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", value);
  return text;
}

// ---- Download ----

ov::update::DownloadFile download(const std::string& url, const std::filesystem::path& temp) {
  ov::update::HttpOptions options;
  options.user_agent = "ostrevin-engine-setup";
  options.max_body_bytes = kMaxBootstrapperBytes;
  // The bootstrapper is small: two minutes is ample even on a slow line.
  options.timeout_ms = 120'000;
  auto file = ov::update::DownloadFile::create(temp);
  ov::update::ResponseHead head;
  try {
    head = ov::update::system_http_client()->get(
        url, options, "application/octet-stream",
        [&](const ov::update::ResponseHead&, std::span<const std::uint8_t> bytes) { file.append(bytes); });
  } catch (const ov::update::BodyTooLargeError& error) {
    throw Failure{kTooLarge, "the download is refused: " + std::string(error.what())};
  } catch (const ov::update::HttpError& error) {
    throw Failure{kDownloadFailed, "the download failed: " + std::string(error.what())};
  } catch (const ov::update::UpdateError& error) {
    throw Failure{kDownloadFailed, "the download failed: " + std::string(error.what())};
  }
  if (head.status < 200 || head.status > 299)
    throw Failure{kDownloadFailed,
                  "the download failed: " + url + " answered " + ov::update::status_with_reason(head.status)};
  if (file.size() == 0) throw Failure{kDownloadFailed, "the download failed: " + url + " answered an empty file"};
  return file;
}

// ---- Signature ----

// What WinVerifyTrust's codes mean to someone reading the installer's log.
std::string trust_text(LONG status) {
  switch (status) {
    case TRUST_E_NOSIGNATURE: return "the file is not signed";
    case TRUST_E_BAD_DIGEST: return "the file was changed after it was signed";
    case TRUST_E_SUBJECT_FORM_UNKNOWN: return "the file is not a program that can carry a signature";
    case CERT_E_UNTRUSTEDROOT: return "the signature's certificate chain ends in an untrusted root";
    case CERT_E_CHAINING: return "the signature's certificate chain is incomplete";
    case CERT_E_EXPIRED: return "a certificate of the signature has expired";
    case CERT_E_REVOKED: return "a certificate of the signature is revoked";
    case CERT_E_REVOCATION_FAILURE: return "the revocation of the signature's certificates could not be checked";
    case CERT_E_WRONG_USAGE: return "the signing certificate is not for code signing";
    case TRUST_E_EXPLICIT_DISTRUST: return "a certificate of the signature is explicitly distrusted";
    default: return "the signature is not valid";
  }
}

// A fault of a certificate chain as the code WinVerifyTrust gives it.
LONG chain_fault(DWORD status) {
  if (status & CERT_TRUST_IS_REVOKED) return CERT_E_REVOKED;
  if (status & CERT_TRUST_IS_EXPLICIT_DISTRUST) return TRUST_E_EXPLICIT_DISTRUST;
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return CERT_E_UNTRUSTEDROOT;
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return CERT_E_CHAINING;
  return TRUST_E_CERT_SIGNATURE;
}

std::string subject_name(PCCERT_CONTEXT certificate, const char* oid) {
  const auto read = [&](wchar_t* into, DWORD size) {
    return CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(oid), into, size);
  };
  const DWORD size = read(nullptr, 0);
  if (size <= 1) return {};
  std::wstring name(size, L'\0');
  name.resize(read(name.data(), size) - 1);
  return utf8(name);
}

// Verifies the Authenticode signature of the file behind `handle` (at `path`)
// and answers the names of its chain, the signer first, the root last.
// WinVerifyTrust reads the file through the handle, so what it checks is what
// this process holds.
std::vector<ov::setup::CertificateName> verified_chain(HANDLE handle, const std::wstring& path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  file.hFile = handle;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation for every certificate below the root, as far as the system's
  // revocation providers can tell.
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  struct Close {
    WINTRUST_DATA& data;
    GUID& action;
    ~Close() {
      data.dwStateAction = WTD_STATEACTION_CLOSE;
      WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    }
  } close{data, action};
  if (status != ERROR_SUCCESS)
    throw Failure{kNotTrusted, "the downloaded bootstrapper is refused: " + trust_text(status) + " (" +
                                   hex(static_cast<unsigned long>(status)) + ")"};

  const auto refuse = [](const char* why) {
    return Failure{kNotTrusted, std::string("the downloaded bootstrapper is refused: ") + why};
  };
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
  if (!provider) throw refuse("its signature's data cannot be read");
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (!signer) throw refuse("its signer cannot be read");
  // The system's check already covers the chain; this repeats its verdict on
  // the chain it built, for a WinVerifyTrust that accepts a chain ending in an
  // untrusted root (wine's does). Without a chain kept for the signer, the
  // system's verdict stands alone.
  constexpr DWORD kChainFaults = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                                 CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                                 CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_IS_CYCLIC;
  const DWORD chain_status = signer->pChainContext ? signer->pChainContext->TrustStatus.dwErrorStatus : 0;
  if (chain_status & kChainFaults)
    throw Failure{kNotTrusted, "the downloaded bootstrapper is refused: " + trust_text(chain_fault(chain_status)) +
                                   " (chain status " + hex(chain_status) + ")"};
  // The chain the system built and judged, as it kept it for the signer.
  std::vector<ov::setup::CertificateName> chain;
  for (DWORD i = 0; i < signer->csCertChain; ++i) {
    CRYPT_PROVIDER_CERT* certificate = WTHelperGetProvCertFromChain(signer, i);
    if (!certificate || !certificate->pCert) throw refuse("a certificate of its signature cannot be read");
    chain.push_back({subject_name(certificate->pCert, szOID_COMMON_NAME),
                     subject_name(certificate->pCert, szOID_ORGANIZATION_NAME)});
  }
  if (chain.empty()) throw refuse("its signing certificate cannot be read");
  return chain;
}

void check_signature(HANDLE handle, const std::wstring& path) {
  const auto chain = verified_chain(handle, path);
  try {
    ov::setup::check_engine_publisher_chain(chain);
  } catch (const ov::setup::PublisherError& e) {
    throw Failure{kWrongPublisher, std::string("the downloaded bootstrapper is refused: ") + e.what()};
  }
}

std::wstring handle_path(HANDLE handle) {
  const DWORD size = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
  if (size == 0) throw ov::update::OsError(static_cast<int>(GetLastError()));
  std::wstring path(size, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), size, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= size) throw ov::update::OsError(static_cast<int>(GetLastError()));
  path.resize(length);
  return path;
}

// ---- Running it ----

struct Removal {
  std::filesystem::path folder;
  std::filesystem::path file;
  ~Removal() {
    // The bootstrapper has ended, but the system may hold its image (and so
    // the folder) for a moment longer.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (!file.empty() && !DeleteFileW(file.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        Sleep(100);
        continue;
      }
      if (folder.empty() || RemoveDirectoryW(folder.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) return;
      Sleep(100);
    }
  }
};

int run_bootstrapper(const ov::update::DownloadFile& download) {
  // A new folder of its own, as an update's installer gets: a program loads
  // libraries from its own folder first, and the temporary folder is shared
  // with anything the user ever downloaded. Only this user and the system may
  // write to it, so no other program can place a library beside the
  // bootstrapper.
  Removal removal{ov::update::make_update_temp_dir("ostrevin-engine", "setup"), {}};
  const auto path = removal.folder / L"engine-bootstrapper.exe";
  download.link_as(path);
  removal.file = path;
  // Held open for reading with writes and deletion shared with no one from
  // before the check until the bootstrapper has ended, so the file that runs
  // is the file that was checked.
  const ov::windows::Handle held(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (held.get() == INVALID_HANDLE_VALUE) throw ov::update::OsError(static_cast<int>(GetLastError()));
  check_signature(held.get(), path.wstring());

  std::wstring command = ov::windows::command_line({utf8(path.wstring())}) + L" " +
                         ov::windows::wide(kBootstrapperArguments, "the bootstrapper's arguments");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The system's folder as the working one: nothing can be planted there.
  wchar_t system_folder[MAX_PATH];
  const UINT system_length = GetSystemDirectoryW(system_folder, MAX_PATH);
  if (system_length == 0 || system_length >= MAX_PATH) throw ov::update::OsError(static_cast<int>(GetLastError()));
  if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, system_folder,
                      &startup, &process))
    throw Failure{kCannotRun, "the bootstrapper cannot be started: " + ov::windows::system_message(GetLastError())};
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const bool known = GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  if (!known) throw Failure{kCannotRun, "the bootstrapper's exit code cannot be read"};
  if (code == 0) return kSucceeded;
  say("the bootstrapper failed with exit code " + std::to_string(code) + " (" + hex(code) + ")");
  return code <= static_cast<DWORD>(kLastOwnCode) ? kBootstrapperFailed : static_cast<int>(code);
}

int run(int argc, wchar_t** argv) {
  std::string url(kBootstrapperUrl);
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view option = argv[i];
    if (option == L"--url" && i + 1 < argc) {
      const auto value = ov::windows::to_utf8(argv[++i]);
      if (!value || value->empty()) throw Failure{kUsage, "usage: " + utf8(option) + " needs a value"};
      url = *value;
    } else {
      throw Failure{kUsage,
                    "usage: ostrevin-engine-setup.exe [--url HTTPS-URL] (unknown argument \"" + utf8(option) + "\")"};
    }
  }

  std::filesystem::path temp;
  try {
    temp = std::filesystem::temp_directory_path();
  } catch (const std::exception& error) {
    throw Failure{kInternal, std::string("no temporary folder: ") + error.what()};
  }
  auto file = download(url, temp);
  // Checked first in the delete-on-close file, so a refused download never
  // gets a name; checked again in the copy that runs.
  check_signature(file.native_handle(), handle_path(file.native_handle()));
  const int code = run_bootstrapper(file);
  if (code == kSucceeded) std::printf("ostrevin-engine-setup: the web engine's bootstrapper finished\n");
  return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  try {
    return run(argc, argv);
  } catch (const Failure& failure) {
    say(failure.message);
    return failure.code;
  } catch (const ov::update::OsError& error) {
    say(std::string("a file of the download cannot be handled: ") + error.what());
    return kCannotRun;
  } catch (const std::exception& error) {
    say(std::string("unexpected failure: ") + error.what());
    return kInternal;
  }
}
