# Configures and builds one of CMakePresets.json's presets, for a ctest
# fixture that needs a build of its own:  cmake -DPRESET=NAME -P build-preset.cmake
if(NOT PRESET)
  message(FATAL_ERROR "usage: cmake -DPRESET=NAME -P build-preset.cmake")
endif()
get_filename_component(_root ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} --preset ${PRESET} WORKING_DIRECTORY ${_root}
                OUTPUT_QUIET RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "configuring the ${PRESET} preset failed (${_status})")
endif()
# A fixture's build runs alone, so it takes every core this process may use
# (nproc heeds the CPU affinity), or OSTREVIN_JOBS.
if(DEFINED ENV{OSTREVIN_JOBS})
  set(_jobs $ENV{OSTREVIN_JOBS})
else()
  execute_process(COMMAND nproc OUTPUT_VARIABLE _jobs OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build --preset ${PRESET} --parallel ${_jobs} WORKING_DIRECTORY ${_root}
                RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "building the ${PRESET} preset failed (${_status})")
endif()
