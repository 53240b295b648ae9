# The desktop program: GTK 3 and WebKitGTK around the page. Nothing here enters
# qvx_core, which stays free of any GUI.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QVX_SHELL_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

# Never for a release: WebKit's WebDriver may drive the window, and the test
# environment may point the client at a local service (QVX_TEST_SERVICE) and
# shorten the engine's waits (QVX_TEST_ENGINE_TICK_MS).
option(QVX_TEST_BUILD "Test builds only: let tests drive the window and choose the service" OFF)

file(GLOB QVX_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
list(FILTER QVX_SHELL_SOURCES EXCLUDE REGEX "/test_environment\\.cpp$")
add_library(qvx_shell STATIC ${QVX_SHELL_SOURCES})
target_link_libraries(qvx_shell PUBLIC qvx_core PkgConfig::QVX_SHELL_DEPS)
if(QVX_TEST_BUILD)
  target_sources(qvx_shell PRIVATE
    ${CMAKE_SOURCE_DIR}/src/shell/test_environment.cpp
    ${CMAKE_SOURCE_DIR}/tools/test_bridge/engine_timings.cpp)
  target_include_directories(qvx_shell PRIVATE ${CMAKE_SOURCE_DIR}/tools/test_bridge)
  target_compile_definitions(qvx_shell PRIVATE QVX_TEST_BUILD)
endif()

add_executable(qvx_velmora_cloud ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(qvx_velmora_cloud PRIVATE qvx_shell)

# Test and benchmark tools that talk to the X server directly.
find_package(X11 REQUIRED)
add_executable(qvx_x_close ${CMAKE_SOURCE_DIR}/tests/shell/x_close.cpp)
target_link_libraries(qvx_x_close PRIVATE X11::X11)
add_executable(qvx_shell_probe ${CMAKE_SOURCE_DIR}/bench/shell_probe.cpp)
target_link_libraries(qvx_shell_probe PRIVATE X11::X11)
set_target_properties(qvx_shell_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
# The yardstick of the shell benchmark: a bare WebKitGTK window.
add_executable(qvx_bench_minimal_window ${CMAKE_SOURCE_DIR}/bench/minimal_window.cpp)
target_link_libraries(qvx_bench_minimal_window PRIVATE PkgConfig::QVX_SHELL_DEPS)
target_include_directories(qvx_bench_minimal_window PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_target_properties(qvx_bench_minimal_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
