# The three ways to add a component: a backend, a program, a test folder.
# Each component's contents read from its one call.

# zq4_add_backend(<name>
#   SOURCES <file>...     the backend's registration objects and whatever must
#                         stay with them (relative to the calling folder)
#   LIBRARIES <target>... what those sources use: the backend's own static
#                         libraries, system libraries
#   REGISTERS <entry>...  the registry entries its registration objects add)
#
# Makes zq4_backend_<name>, an object library: a program or test that links it
# gets its object files whole, so the static registration objects survive the
# link. Code that registers nothing belongs in an ordinary static library named
# in LIBRARIES.
function(zq4_add_backend name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBRARIES;REGISTERS")
  if(NOT ARG_SOURCES OR NOT ARG_REGISTERS)
    message(FATAL_ERROR "zq4_add_backend(${name}): SOURCES and REGISTERS are required")
  endif()
  add_library(zq4_backend_${name} OBJECT ${ARG_SOURCES})
  target_link_libraries(zq4_backend_${name} PUBLIC zq4core ${ARG_LIBRARIES})
  set_property(TARGET zq4_backend_${name} PROPERTY ZQ4_REGISTERS "${ARG_REGISTERS}")
  set_property(GLOBAL APPEND PROPERTY ZQ4_BACKENDS ${name})
endfunction()

# zq4_add_program(<name>
#   EDITION <file>        the program's main, which states its Edition record
#   BACKENDS <name>...    the zq4_add_backend units it carries
#   WEIGHTS_PARSER wire|protobuf)
#
# wire: the engine's own reader of the weights message; protobuf: the
# Protocol Buffers library (links zq4proto; the edition names
# ParseNetWithProtobuf). Every program carries the shared engine and the
# wrapper backends, and finds the demonstration network next to itself.
function(zq4_add_program name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "EDITION;WEIGHTS_PARSER" "BACKENDS")
  if(NOT ARG_EDITION)
    message(FATAL_ERROR "zq4_add_program(${name}): EDITION is required")
  endif()
  add_executable(${name} ${ARG_EDITION})
  target_link_libraries(${name} PRIVATE zq4core zq4engine)
  foreach(backend IN LISTS ARG_BACKENDS)
    target_link_libraries(${name} PRIVATE zq4_backend_${backend})
  endforeach()
  if(ARG_WEIGHTS_PARSER STREQUAL "protobuf")
    target_link_libraries(${name} PRIVATE zq4proto)
  elseif(NOT ARG_WEIGHTS_PARSER STREQUAL "wire")
    message(FATAL_ERROR "zq4_add_program(${name}): WEIGHTS_PARSER must be wire or protobuf")
  endif()
  add_dependencies(${name} demo_network)
  set_property(GLOBAL APPEND PROPERTY ZQ4_PROGRAMS ${name})
endfunction()

# zq4_add_tests([LIBRARIES <target>...] [LABEL <label>])
#
# Called from tests/<folder>/CMakeLists.txt: one GoogleTest binary
# <folder>_tests (build/tests/) from the folder's *_test.cc files, linked with
# the shared engine and LIBRARIES. Every test is labelled `unit` (or LABEL,
# for tests that need hardware, such as `gpu`) and `<folder>`, so
# `ctest -L <folder>` runs one folder; the ASan+UBSan and the TSan builds run
# every unit test.
function(zq4_add_tests)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "LABEL" "LIBRARIES")
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  set(target ${folder}_tests)
  add_executable(${target} ${sources})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${target} PRIVATE zq4core ${ARG_LIBRARIES} zq4_test_crash_report
    GTest::gtest GTest::gtest_main GTest::gmock)
  # "common/..." and the folder's own headers; nothing else of tests/.
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    ZQ4_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/tests/testdata"
    ZQ4_BUILD_DIR="${CMAKE_BINARY_DIR}"
    ZQ4_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(labels ${ARG_LABEL} ${folder})
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${target}_TESTS
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  # Labels go on the discovered tests from a script that ctest reads after the
  # discovery's own: gtest_discover_tests would flatten a list-valued property
  # into separate property names.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${label_script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()
