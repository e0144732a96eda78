#include "lib/entry.hpp"

int main() { return ov::run_launcher(); }
