# Helpers shared by every folder.

# Adds every direct child folder of DIR that has a CMakeLists.txt, so a new
# module is picked up without editing a central list.
function(qm_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# qm_library(NAME SOURCES ... [DEPS ...])
# A static library `qm_NAME` whose public include root is the repository's
# top folder, so headers are included as "lib/json/value.hpp".
function(qm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qm_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qm_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(qm_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY QM_LIBRARIES qm_${name})
endfunction()

# qm_test(NAME SOURCES ... [DEPS ...] [ENV VAR=VALUE ...] [LABELS ...])
# One GoogleTest executable registered as one CTest test. The label
# `concurrency` also puts it in the target `concurrency_tests`, which the
# ThreadSanitizer run builds alone.
function(qm_test name)
  if(NOT QM_TESTS OR name IN_LIST QM_POSIX_ONLY_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QM_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    QM_BINARY="$<TARGET_FILE:quillmere>")
  add_test(NAME ${name} COMMAND ${name})
  set(env "QM_BINARY=$<TARGET_FILE:quillmere>" ${ARG_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300)
  qm_emulated_test(${name})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if("concurrency" IN_LIST ARG_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()

# Under an emulator (Wine for the Windows build) a test runs in the test
# build's own Wine prefix, which a fixture prepares and keeps running.
function(qm_emulated_test name)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${QM_EMULATOR_ENV})
  set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED wine_prefix)
  set_property(TEST ${name} PROPERTY TIMEOUT 60)
endfunction()
