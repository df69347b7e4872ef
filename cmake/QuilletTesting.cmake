# One GoogleTest program per tests/<name>_test.cpp of a component, labelled `unit`;
# those named gui_* are labelled `gui` and get the headless desktop (tests/e2e/desktop.hpp).
# Each test runs with its own temporary HOME and XDG folders (see tests/support).
function(quillet_unit_tests component)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
    foreach(source IN LISTS test_sources)
        get_filename_component(name "${source}" NAME_WE)
        set(target "${component}-${name}")
        add_executable(${target} "${source}")
        target_link_libraries(${target} PRIVATE ${ARG_LIBS} quillet_test_support GTest::gtest GTest::gmock GTest::gtest_main)
        target_compile_definitions(${target} PRIVATE
            QUILLET_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
            QUILLET_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
            QUILLET_BINARY_DIR="${PROJECT_BINARY_DIR}")
        set(label unit)
        if(name MATCHES "^gui_")
            set(label gui)
            target_link_libraries(${target} PRIVATE quillet_test_desktop)
        endif()
        gtest_discover_tests(${target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
    endforeach()
endfunction()
