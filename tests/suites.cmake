# Every suite besides the C++ tests, as ctest tests with a label each, so that
# one runner runs them all and `ctest -L LABEL` or `-R NAME` runs one piece:
#   unit  the C++ tests (GoogleTest, the folders of tests/)
#   page  the launcher page's unit tests (Vitest) and its end-to-end run in chromium
#   e2e   the real program in real windows, one test per desktop
#   wine  the Windows build: its C++ tests, both installers, the installed
#         program and the updater's hand-off, all under wine
#   fuzz  each fuzz target for OSTREVIN_FUZZ_SECONDS (30)
# The builds the suites need (the automation build, the Windows build, the
# fuzz build) are fixtures: ctest runs each once, before the tests that need
# it, and a build runs alone (it asks for every slot, and ctest gives a test
# asking for more slots than it has all of them), each compiling on every core.
# The tests run four at a time (the preset's -j4) on two cores: most of their
# time is spent waiting (for windows, servers, wine, time limits), so four
# keep both cores busy where two left them half idle. The longest ones carry
# a COST, so ctest starts them first and the short ones fill in around them.
# Tests that start a desktop of their own get no DISPLAY, so that windows of
# one suite never land on another's screen.
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)
set(_src ${PROJECT_SOURCE_DIR})
set(_builds TIMEOUT 3600 PROCESSORS 4)

# ---- page ----
add_test(NAME page.unit COMMAND npm test WORKING_DIRECTORY ${_src}/ui)
add_test(NAME page.e2e COMMAND npm run e2e WORKING_DIRECTORY ${_src}/ui)
set_tests_properties(page.unit page.e2e PROPERTIES LABELS page TIMEOUT 900)

# ---- e2e ----
set(_automation ${_src}/build-automation)
add_test(NAME e2e.build COMMAND ${Python3_EXECUTABLE} ${_src}/tests/e2e/prepare.py)
set_tests_properties(e2e.build PROPERTIES LABELS e2e FIXTURES_SETUP automation_build ${_builds})
foreach(_pass x11 x11@2 wayland wayland@2)
  add_test(NAME e2e.${_pass}
           COMMAND ${Python3_EXECUTABLE} ${_src}/tests/harness/run_in_session.py --display --
                   ${Python3_EXECUTABLE} ${_src}/tests/e2e/run.py ${_pass})
  # The build talks to the service on one fixed port: one pass at a time.
  set_tests_properties(e2e.${_pass} PROPERTIES
    LABELS e2e FIXTURES_REQUIRED automation_build RESOURCE_LOCK e2e_service_port TIMEOUT 1800
    ENVIRONMENT_MODIFICATION "DISPLAY=unset:"
    ENVIRONMENT "OSTREVIN_AUTOMATION_BINARY=${_automation}/ostrevin;OSTREVIN_LOCAL_SERVICE=$<TARGET_FILE:ostrevin-local-service>;OSTREVIN_E2E_CA_DIR=${_automation}/e2e-ca;OSTREVIN_E2E_KEY=${_automation}/e2e-key/updater.key;OSTREVIN_E2E_PORT=18443;OSTREVIN_E2E_DOWNLOAD_CAP_MIB=64")
endforeach()

# ---- wine ----
add_test(NAME wine.build COMMAND ${Python3_EXECUTABLE} ${_src}/tests/wine/build.py)
set_tests_properties(wine.build PROPERTIES LABELS wine FIXTURES_SETUP windows_build ${_builds})
add_test(NAME wine.unit COMMAND ${Python3_EXECUTABLE} ${_src}/tests/wine/unit.py)
set_tests_properties(wine.unit PROPERTIES PROCESSORS 2)
# Each in a wine prefix of its own, on ports of its own.
set(_windows_build ${_src}/build-windows)
add_test(NAME wine.installer COMMAND ${Python3_EXECUTABLE} ${_src}/tests/wine/installer.py ${_windows_build})
add_test(NAME wine.msi COMMAND ${Python3_EXECUTABLE} ${_src}/tests/wine/msi.py ${_windows_build})
add_test(NAME wine.program COMMAND ${Python3_EXECUTABLE} ${_src}/tests/wine/program.py ${_windows_build})
add_test(NAME wine.handoff COMMAND ${Python3_EXECUTABLE} ${_src}/tests/wine/handoff.py ${_windows_build})
add_test(NAME wine.engine-setup COMMAND ${Python3_EXECUTABLE} ${_src}/tests/wine/engine_setup.py ${_windows_build})
set_tests_properties(wine.unit wine.installer wine.msi wine.program wine.handoff wine.engine-setup PROPERTIES
  LABELS wine FIXTURES_REQUIRED windows_build TIMEOUT 1800 ENVIRONMENT_MODIFICATION "DISPLAY=unset:")

# ---- fuzz ----
add_test(NAME fuzz.build COMMAND ${CMAKE_COMMAND} -DPRESET=fuzz -P ${_src}/cmake/build-preset.cmake)
set_tests_properties(fuzz.build PROPERTIES LABELS fuzz FIXTURES_SETUP fuzz_build ${_builds})
file(GLOB _fuzz_targets CONFIGURE_DEPENDS ${_src}/fuzz/*.cpp)
if(DEFINED ENV{OSTREVIN_FUZZ_SECONDS})
  set(_fuzz_seconds $ENV{OSTREVIN_FUZZ_SECONDS})
else()
  set(_fuzz_seconds 30)
endif()
foreach(_target_source IN LISTS _fuzz_targets)
  get_filename_component(_target ${_target_source} NAME_WE)
  add_test(NAME fuzz.${_target}
           COMMAND ${Python3_EXECUTABLE} ${_src}/fuzz/run.py ${_src}/build-fuzz/fuzz/fuzz_${_target} ${_fuzz_seconds})
  set_tests_properties(fuzz.${_target} PROPERTIES LABELS fuzz FIXTURES_REQUIRED fuzz_build TIMEOUT 600)
endforeach()

# ---- order ----
# Seconds each took in a warm run on two cores: the longest first, and the
# end-to-end passes, which take turns on one port, as early as they can.
set_tests_properties(page.e2e PROPERTIES COST 280)
set_tests_properties(e2e.x11 PROPERTIES COST 190)
set_tests_properties(wine.engine-setup PROPERTIES COST 185)
set_tests_properties(wine.unit wine.handoff PROPERTIES COST 105)
set_tests_properties(e2e.wayland PROPERTIES COST 65)
