# Configures the source tree in BUILD as a machine without Qt 6 would (Qt 6
# hidden from find_package): the configure succeeds, says what it leaves
# out and what to install for it, and the relay, the helper and their
# tests are there while the app isn't. BUILD is removed afterwards.
#
#   cmake -D SOURCE=<tree> -D BUILD=<scratch folder> -P configure_without_qt_test.cmake
if(NOT SOURCE OR NOT BUILD)
  message(FATAL_ERROR "usage: cmake -D SOURCE=DIR -D BUILD=DIR -P configure_without_qt_test.cmake")
endif()
file(REMOVE_RECURSE "${BUILD}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BUILD}" -G Ninja -D CMAKE_DISABLE_FIND_PACKAGE_Qt6=ON
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(targets "")
if(status EQUAL 0)
  execute_process(COMMAND ninja -C "${BUILD}" -t targets all OUTPUT_VARIABLE targets)
endif()
file(REMOVE_RECURSE "${BUILD}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring without Qt 6 failed (${status}):\n${out}\n${err}")
endif()
string(REPLACE "\n" " " said "${err}")
string(REGEX REPLACE " +" " " said "${said}")
foreach(words IN ITEMS "Qt 6 (6.4 or later, with Widgets, DBus and Test) isn't installed"
                       "the app (brevant), its tests, the end-to-end tests and the app's benchmarks are left out"
                       "the relay, the helper and the libraries are configured"
                       "For the app: apt-get install qt6-base-dev")
  string(FIND "${said}" "${words}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "configuring without Qt 6 didn't say \"${words}\":\n${err}")
  endif()
endforeach()
foreach(target IN ITEMS relvo-relay relvo-relay_tests relvo-helper)
  if(NOT targets MATCHES "(^|\n)${target}: ")
    message(FATAL_ERROR "configured without Qt 6, ${target} is missing")
  endif()
endforeach()
foreach(target IN ITEMS brevant brevant_tests fake-logind desktop_world_test)
  if(targets MATCHES "(^|\n)${target}: ")
    message(FATAL_ERROR "configured without Qt 6, ${target} is still there")
  endif()
endforeach()
message(STATUS "configured without Qt 6: the relay and the helper, no app")
