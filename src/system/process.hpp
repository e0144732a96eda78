#pragma once
// Restarting the program: the event loop ends, then the process replaces
// itself with a fresh start of the same program file.
#include <stdexcept>
#include <string>
#include <vector>

namespace ov::host {

// Marks the restart; the caller then ends the event loop.
void request_restart();
bool restart_requested();

// The program file this process runs. After an update replaced it on disk
// this names the new file, not the deleted one still mapped.
std::string program_file();

// The arguments this process was started with, after the program path.
std::vector<std::string> program_arguments();

// Why the program could not start again: its text names the program file and
// the system's reason.
struct RestartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Starts the program file again in place of this process, with the same
// arguments and environment. Never returns: the new start replaces this
// process, or RestartError says why it could not.
[[noreturn]] void restart_in_place();

}  // namespace ov::host
