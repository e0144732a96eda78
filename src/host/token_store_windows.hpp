#pragma once
// Where the Windows token store keeps its one entry: a file under the user's
// local application-data folder, in a folder named after the identifier.
#include <filesystem>
#include <string_view>

namespace ov::host {

// "<local app data>\<identifier>\ov_desktop_session". Throws
// bridge::CommandError when the system does not say where that folder is.
std::filesystem::path token_entry_file(std::string_view identifier);

}  // namespace ov::host
