#include <cstdio>
#include <cstdlib>

#include "application/entry.hpp"

int main() {
  const int status = ov::run_launcher();
  // Everything the program owns has been torn down by now. A worker may still
  // be inside a transfer the user ended the program during (a download); the
  // process ends here, so no library's global state is destroyed under it.
  std::fflush(nullptr);
  std::_Exit(status);
}
