# Helpers shared by every folder.

# A name in target_link_libraries that is no target is a configure error,
# not a silent `-lNAME` that fails at link time or links something else.
# System libraries are linked through qm_system_library's targets.
set(CMAKE_LINK_LIBRARIES_ONLY_TARGETS ON)

# qm_system_library(NAME): the target system::NAME for the system's libNAME.
function(qm_system_library name)
  if(NOT TARGET system::${name})
    add_library(system::${name} INTERFACE IMPORTED GLOBAL)
    set_target_properties(system::${name} PROPERTIES IMPORTED_LIBNAME ${name})
  endif()
endfunction()

# qm_library(NAME SOURCES ... [DEPS ...])
# A static library `qm_NAME` whose public include root is the repository's
# top folder, so headers are included as "lib/json/value.hpp".
function(qm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qm_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qm_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(qm_${name} PUBLIC ${ARG_DEPS})
endfunction()

# qm_test(NAME SOURCES ... [DEPS ...] [LABELS LABEL])
# One GoogleTest executable; each of its test cases is a CTest test of its
# own, named NAME.Suite.Case, so a failure names its case and `ctest -R NAME`
# still picks the program's cases. The cases are listed when CTest runs
# (PRE_TEST), so a build never runs a test program. The label `concurrency`
# also puts the program in the target `concurrency_tests`, which the
# ThreadSanitizer run builds alone.
function(qm_test name)
  if(NOT QM_TESTS OR name IN_LIST QM_POSIX_ONLY_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QM_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    QM_BINARY="$<TARGET_FILE:quillmere>")
  # The discovered cases get these as a flat list: one value per property.
  set(properties ENVIRONMENT "QM_BINARY=$<TARGET_FILE:quillmere>" TIMEOUT 300)
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "qm_test(${name}): one label at most")
  elseif(ARG_LABELS)
    list(APPEND properties LABELS ${ARG_LABELS})
  endif()
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    qm_emulated_test(${name} "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES ${properties})
  endif()
  if("concurrency" IN_LIST ARG_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()

# Under an emulator (Wine for the Windows build) a test program stays one
# CTest test. Listing its cases would run Wine when CTest starts, before the
# fixture `wine_prefix` (tests/windows) has made the prefix, so the first
# listing would boot one of its own; and every further process is one more
# chance of the rare hang after a program's end that the suite waits out and
# retries. A start itself is cheap (a few hundredths of a second with the
# fixture's server running). The program runs in the test build's own Wine
# prefix, which that fixture prepares and keeps running, below the forge host
# that starts fake forges on the Linux side for it (tests/windows).
function(qm_emulated_test name labels)
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/windows/forge_host.py
                                ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QM_BINARY=$<TARGET_FILE:quillmere>;${QM_EMULATOR_ENV}"
    FIXTURES_REQUIRED wine_prefix
    TIMEOUT 60)
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
endfunction()
