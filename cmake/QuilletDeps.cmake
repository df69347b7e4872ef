# Finds every dependency once, as imported targets the components link to.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(GTK4 REQUIRED IMPORTED_TARGET gtk4)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gobject-2.0 glib-2.0)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
find_package(nlohmann_json 3.11 REQUIRED)
# fmt, spdlog and toml++ are compiled in from their headers, which all three are made
# for, rather than loaded: each shared library costs every launch its mapping and the
# binding of its symbols (about 1.7 ms for the three before the popup's main).
pkg_check_modules(TOMLPP REQUIRED tomlplusplus)
add_library(quillet_tomlpp INTERFACE)
target_include_directories(quillet_tomlpp SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIRS})
target_compile_definitions(quillet_tomlpp INTERFACE TOML_HEADER_ONLY=1)
find_package(fmt REQUIRED)
add_library(quillet_fmt INTERFACE)
target_link_libraries(quillet_fmt INTERFACE fmt::fmt-header-only)
find_package(spdlog REQUIRED)
get_target_property(spdlog_include spdlog::spdlog_header_only INTERFACE_INCLUDE_DIRECTORIES)
add_library(quillet_spdlog INTERFACE)
target_include_directories(quillet_spdlog SYSTEM INTERFACE ${spdlog_include})
target_compile_definitions(quillet_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
target_link_libraries(quillet_spdlog INTERFACE quillet_fmt Threads::Threads)

# gtk4-layer-shell: the system's when it has one, else the Debian 13 build unpacked
# by scripts/bootstrap (its .pc file says prefix=/usr, so the paths are set here).
pkg_check_modules(LAYER_SHELL QUIET IMPORTED_TARGET gtk4-layer-shell-0)
if(LAYER_SHELL_FOUND)
    add_library(quillet_layer_shell INTERFACE)
    target_link_libraries(quillet_layer_shell INTERFACE PkgConfig::LAYER_SHELL)
else()
    find_path(LAYER_SHELL_INCLUDE gtk4-layer-shell.h
        PATHS "${QUILLET_DEPS}/root/usr/include/gtk4-layer-shell" NO_DEFAULT_PATH REQUIRED)
    find_library(LAYER_SHELL_LIB NAMES gtk4-layer-shell libgtk4-layer-shell.so.0
        PATHS "${QUILLET_DEPS}/root/usr/lib/x86_64-linux-gnu" NO_DEFAULT_PATH REQUIRED)
    add_library(quillet_layer_shell INTERFACE)
    target_include_directories(quillet_layer_shell INTERFACE "${LAYER_SHELL_INCLUDE}")
    target_link_libraries(quillet_layer_shell INTERFACE "${LAYER_SHELL_LIB}" PkgConfig::GTK4)
    # CMake puts its folder on the build tree's run path by itself; an installed program
    # finds the copy installed beside it (see quillet/CMakeLists.txt).
    set(QUILLET_BUNDLED_LAYER_SHELL "${LAYER_SHELL_LIB}")
endif()

# ONNX Runtime: only its C API header; the library is opened with dlopen at run time.
find_path(ORT_INCLUDE onnxruntime_c_api.h
    PATHS /usr/include/onnxruntime "${QUILLET_DEPS}/root/usr/include/onnxruntime" REQUIRED)
add_library(quillet_ort_headers INTERFACE)
target_include_directories(quillet_ort_headers SYSTEM INTERFACE "${ORT_INCLUDE}")
set(QUILLET_ORT_LIBRARY "${QUILLET_DEPS}/onnxruntime/libonnxruntime.so.1" CACHE FILEPATH
    "the ONNX Runtime library, as libonnxruntime.so next to the built program and in an install's lib/quillet")

# libcurl: found and checked here, but only its headers are used; the program opens
# the library with dlopen on its first HTTP request, by the shared-object name of the
# library found now, so that a start which makes no request does not pay for it.
find_package(CURL REQUIRED)
get_target_property(QUILLET_CURL_LINKED CURL::libcurl LOCATION)
file(REAL_PATH "${QUILLET_CURL_LINKED}" curl_file)
execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${curl_file}" OUTPUT_VARIABLE curl_headers ERROR_QUIET)
string(REGEX MATCH "SONAME +([^\n]+)" curl_soname_line "${curl_headers}")
set(QUILLET_CURL_SONAME "${CMAKE_MATCH_1}")
if(NOT QUILLET_CURL_SONAME)
    message(FATAL_ERROR "libcurl at ${curl_file} has no shared-object name")
endif()
add_library(quillet_curl_headers INTERFACE)
target_include_directories(quillet_curl_headers SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
