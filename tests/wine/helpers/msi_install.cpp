// Test helper: installs a Windows Installer package through msi.dll itself,
// with the property text taken verbatim from the environment variable
// OSTREVIN_MSI_PROPERTIES. wine's msiexec.exe drops every double quote of its
// command line before it hands the properties on, so a property value that
// holds quotes (the program's arguments in LAUNCHAPPARGS) can only reach
// Windows Installer's own parser this way under wine. Exits with the
// installer's result (0 on success).
#include <windows.h>
#include <msi.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: msi_install PACKAGE (properties in OSTREVIN_MSI_PROPERTIES)\n", stderr);
    return 255;
  }
  const wchar_t* properties = _wgetenv(L"OSTREVIN_MSI_PROPERTIES");
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  const UINT result = MsiInstallProductW(argv[1], properties ? properties : L"");
  if (result != ERROR_SUCCESS) std::fprintf(stderr, "msi_install: the install failed (%u)\n", result);
  return static_cast<int>(result);
}
