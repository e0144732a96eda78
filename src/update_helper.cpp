// The privileged step of a package update (see update/package_helper.hpp).
#include "update/package_helper.hpp"

int main(int argc, char** argv) { return ov::update::package_helper_main(argc, argv); }
