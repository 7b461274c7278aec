find_package(GTest REQUIRED)

# One GoogleTest executable per *_test.cpp file of a directory, each registered with
# CTest under its file name. LABELS: "net" (starts loopback servers), "threaded"
# (also run under ThreadSanitizer).
function(vantrel_add_tests_in_dir)
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS;THREADED" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set(labels ${ARG_LABELS})
    if(name IN_LIST ARG_THREADED OR "ALL" IN_LIST ARG_THREADED)
      list(APPEND labels threaded)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600
      ENVIRONMENT "VANTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};VANTREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
