# The desktop program: GTK 3 and WebKitGTK around the page. Nothing here enters
# qvx_core, which stays free of any GUI.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QVX_SHELL_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

option(QVX_WEBDRIVER "Test builds only: let WebKit's WebDriver drive the window" OFF)

file(GLOB QVX_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_library(qvx_shell STATIC ${QVX_SHELL_SOURCES})
target_link_libraries(qvx_shell PUBLIC qvx_core PkgConfig::QVX_SHELL_DEPS)
if(QVX_WEBDRIVER)
  target_compile_definitions(qvx_shell PRIVATE QVX_WEBDRIVER)
endif()

add_executable(qvx_velmora_cloud ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(qvx_velmora_cloud PRIVATE qvx_shell)
