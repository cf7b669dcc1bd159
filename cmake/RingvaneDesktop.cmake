# Windowed programs: Qt 6 Widgets, forms as Designer .ui files.
find_package(Qt6 6.2 REQUIRED COMPONENTS Widgets Svg Test)

# rv_desktop_target(<target>)
# A program or library with windows: moc and uic run on its sources (a .ui file listed among
# them becomes ui_<name>.h), and it links the desktop foundation.
function(rv_desktop_target target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON AUTOUIC ON)
  target_link_libraries(${target} PRIVATE rv_desktop)
endfunction()

# rv_desktop_test(<name> SOURCES <files>... [LIBS <targets>...])
# A test program of windows on the offscreen platform (no display needed): GoogleTest cases
# with a QApplication made before the first of them (tests/desktop/support/QtTestMain.cpp), Qt
# Test for driving widgets, each case registered in CTest. Sources are absolute or relative to
# the calling folder.
function(rv_desktop_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests
                                           AUTOMOC ON AUTOUIC ON)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} rv_desktop_test_support rv_test_support
                                        GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    RV_BIN_DIR="${RV_BIN_DIR}" RV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 ${RV_DESKTOP_TEST_PROPERTIES})
endfunction()

# The sanitizer build's reports that belong to Qt, fontconfig and the X libraries, not to us:
# what they leave allocated at exit (lsan.supp) and their own string reads that the strict
# string checks take for overflows (asan.supp). Third-party frames only; the windowed tests and
# the programs they start get both. Test properties for gtest_discover_tests.
set(RV_DESKTOP_TEST_PROPERTIES
    ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/desktop/lsan.supp:print_suppressions=0"
    ENVIRONMENT_MODIFICATION
    "ASAN_OPTIONS=string_append::suppressions=${PROJECT_SOURCE_DIR}/tests/desktop/asan.supp")
