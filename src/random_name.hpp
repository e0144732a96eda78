#pragma once
// Names and tokens no other program can guess: temporary files and folders
// made beside other programs' (a name known beforehand could be taken or
// prepared first), the bridge's secret of the run. POSIX code that only needs
// a fresh file or folder uses mkstemp/mkdtemp, which draw the name and make
// the file in one step.
#include <cstddef>
#include <string>

namespace ov {

// `length` characters, each a lowercase letter or a digit drawn uniformly from
// the system's cryptographic random source (libsodium's randombytes), about
// 5.2 bits apiece. Lowercase only, as Windows' file names ignore case.
// Throws std::runtime_error when the random source cannot be opened.
std::string random_name(std::size_t length);

}  // namespace ov
