#pragma once
// Where the Windows token store keeps its one entry: a file under the user's
// local application-data folder, in a folder named after the identifier.
#include <filesystem>
#include <string_view>

namespace ov::host {

// "<local app data>\<identifier>\ov_desktop_session". Throws
// bridge::CommandError when the system does not say where that folder is.
std::filesystem::path token_entry_file(std::string_view identifier);

// Whether CryptUnprotectData failing with `code` (its GetLastError) means the
// entry's bytes are damaged, so the entry can go: only when the system says
// the data is invalid. Any other failure (the data-protection service not
// answering, memory, a key it cannot reach now) may pass, and the entry stays.
bool unprotect_failure_means_damaged(unsigned long code);

}  // namespace ov::host
