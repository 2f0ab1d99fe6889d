# Build-time constants, written into one generated header.

execute_process(COMMAND git rev-parse HEAD
                WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE QM_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR QM_GIT_COMMIT STREQUAL "")
  set(QM_GIT_COMMIT "000000000000")
endif()
string(SUBSTRING "${QM_GIT_COMMIT}" 0 12 QM_GIT_SHORT)
string(TIMESTAMP QM_BUILD_TIMESTAMP "%Y-%m-%dT%H:%M:%SZ" UTC)

if(DEFINED ENV{QUILLMERE_UPDATE_URL} AND NOT "$ENV{QUILLMERE_UPDATE_URL}" STREQUAL "")
  set(QM_UPDATE_BASE_URL "$ENV{QUILLMERE_UPDATE_URL}")
else()
  set(QM_UPDATE_BASE_URL "https://codeberg.org/api/packages/hollowkin/generic/quillmere")
endif()
set(QM_DEFAULT_FORGE_HOST "https://codeberg.org" CACHE STRING "Forge used when FORGEJO_HOST is unset")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.hpp.in
               ${PROJECT_BINARY_DIR}/generated/build_info.hpp @ONLY)
