/*
 * Reads this process's path and arguments from /proc and hands them to execv for the restart. The
 * restart passes the argument list on whole, while program_arguments drops its first entry.
 */
#include "system/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace ov::host {

std::string program_file() {
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  // readlink writes no terminator, so its count alone sets the length; a failure gives an empty
  // path.
  if (n <= 0) return {};
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

namespace {
// The command line as the kernel keeps it: the program path first.
std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> parts;
  std::string current;
  for (char c : cmdline) {
    // A null ends each argument, so "a\0\0b\0" yields "a", "" and "b": empty arguments survive.
    if (c == '\0') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return parts;
}
}  // namespace

std::vector<std::string> program_arguments() {
  std::vector<std::string> parts = command_line();
  if (!parts.empty()) parts.erase(parts.begin());
  return parts;
}

void restart_in_place() {
  const std::string file = program_file();
  if (file.empty()) throw RestartError("cannot find the program file");
  std::vector<std::string> parts = command_line();
  if (parts.empty()) parts.push_back(file);
  std::vector<char*> argv;
  // These pointers reach into parts, which must stay unchanged until execv.
  for (auto& part : parts) argv.push_back(part.data());
  argv.push_back(nullptr);
  execv(file.c_str(), argv.data());
  // Reached only when execv fails.
  throw RestartError(std::string("cannot start ") + file + ": " + std::strerror(errno));
}

}  // namespace ov::host
