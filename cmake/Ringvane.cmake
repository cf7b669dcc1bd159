# rv_library(<target> SOURCES <files>... [DEPS PUBLIC|PRIVATE <targets>...])
# One static library per subsystem folder, made of exactly the files listed (relative to the
# folder's CMakeLists.txt; headers listed too, so AUTOMOC sees them and editors show them). A
# folder's new unit joins its library only when it is added here; programs' Main.cpp stay out.
# DEPS is target_link_libraries' list: PUBLIC for a library whose headers the target's own
# headers include, PRIVATE for one only its sources use.
function(rv_library name)
  cmake_parse_arguments(ARG "" "DIR" "SOURCES;DEPS;EXCLUDE" ${ARGN})
  if(DEFINED ARG_DIR OR DEFINED ARG_EXCLUDE)
    message(FATAL_ERROR "rv_library(${name}): list the files with SOURCES; DIR/EXCLUDE are gone")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "rv_library(${name}): no SOURCES")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  rv_own_headers(${name} ${ARG_SOURCES})
  if(ARG_DEPS)
    list(GET ARG_DEPS 0 first)
    if(NOT first MATCHES "^(PUBLIC|PRIVATE)$")
      message(FATAL_ERROR "rv_library(${name}): DEPS starts with PUBLIC or PRIVATE")
    endif()
    target_link_libraries(${name} ${ARG_DEPS})
  endif()
endfunction()

# rv_own_headers(<target> <files>...)
# The headers among <files> (relative to the calling folder) become the target's public include
# directory, and no other header does: each is linked into build/include/<target>/<folder>/, so
# that "<folder>/<header>.h" (the folder relative to src/) finds it. A unit that includes a header
# of a library it does not link therefore does not compile: the build holds the layering.
function(rv_own_headers target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  # Made anew at each configure, so that a header moved to another library leaves nothing behind.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(file IN LISTS ARGN)
    if(file MATCHES "\\.h$")
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${root}/${folder}/${file} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# rv_test_dir(<dir> SOURCES <files>... LIBS <targets>...)
# One test program per folder of tests/, built from the files listed (relative to tests/<dir>),
# linked with the test support library, and each test case registered in CTest. Test programs
# stay out of build/bin.
function(rv_test_dir dir)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "rv_test_dir(${dir}): no SOURCES")
  endif()
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/)
  string(REPLACE "/" "_" name "${dir}_tests")
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} rv_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    RV_BIN_DIR="${RV_BIN_DIR}" RV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${dir}"
    RV_PROJECT_VERSION="${PROJECT_VERSION}")
  # Each case carries its folder as a label, so a run can pick suites (ctest -L).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${dir})
  rv_shuffled_run(${name} LABELS ${dir})
endfunction()

# rv_shuffled_run(<target> [ARGS <program options>...] [LABELS <labels>...]
#                 [PROPERTIES <test properties>...])
# Besides one process per case, the whole program once more in one process, its cases in a new
# shuffled order each time (tests/support/run-shuffled): a case that depends on what another
# left in the process (the log center, a program directory, a handler) fails there. Registered
# as "<target>.shuffled" with the label "shuffled", in the plain builds only: the sanitizer
# builds run the same cases one by one already, and a whole run there would only cost time.
# Windowed programs are not run so: their cases keep the processes (and displays) of their own.
function(rv_shuffled_run name)
  cmake_parse_arguments(ARG "" "" "ARGS;LABELS;PROPERTIES" ${ARGN})
  if(RV_SANITIZE OR RV_SANITIZE_THREAD)
    return()
  endif()
  add_test(NAME ${name}.shuffled
           COMMAND ${PROJECT_SOURCE_DIR}/tests/support/run-shuffled $<TARGET_FILE:${name}>
                   ${ARG_ARGS})
  # A whole program takes as long as its cases together; CTest starts the longest first once it
  # has timed them.
  list(APPEND ARG_LABELS shuffled)
  set_tests_properties(${name}.shuffled PROPERTIES TIMEOUT 900 LABELS "${ARG_LABELS}"
                                                   ${ARG_PROPERTIES})
endfunction()
