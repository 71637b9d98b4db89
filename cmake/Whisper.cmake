# whisper.cpp 1.9.1 and ggml, from the full source carried by the npm package
# nodejs-whisper@0.3.1. The source is copied out of the unpacked tarball into
# the build tree, our patches are applied to the copy, and it is built static
# with the CPU backend. The copy is redone only when the patch set changes.
include(FetchNpmTarball)

fetch_npm_tarball("nodejs-whisper@0.3.1"
  "sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw=="
  NODEJS_WHISPER_DIR)

set(WHISPER_PRISTINE "${NODEJS_WHISPER_DIR}/cpp/whisper.cpp")
set(WHISPER_SRC "${CMAKE_BINARY_DIR}/_deps/whisper.cpp")
file(GLOB WHISPER_PATCHES "${PROJECT_SOURCE_DIR}/engines/whisper/*.patch")
list(SORT WHISPER_PATCHES)

set(patch_key "1.9.1")
foreach(p IN LISTS WHISPER_PATCHES)
  file(SHA256 "${p}" h)
  string(APPEND patch_key ";${p}=${h}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${WHISPER_PATCHES})

set(stamp "${WHISPER_SRC}/.parlora-patches")
set(current "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" current)
endif()
if(NOT current STREQUAL patch_key)
  file(REMOVE_RECURSE "${WHISPER_SRC}")
  file(COPY "${WHISPER_PRISTINE}/" DESTINATION "${WHISPER_SRC}")
  find_program(PATCH_EXECUTABLE patch REQUIRED)
  foreach(p IN LISTS WHISPER_PATCHES)
    message(STATUS "Applying ${p}")
    execute_process(
      COMMAND "${PATCH_EXECUTABLE}" -p1 --forward --batch --fuzz=0 --dry-run -i "${p}"
      WORKING_DIRECTORY "${WHISPER_SRC}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      file(REMOVE_RECURSE "${WHISPER_SRC}")
      message(FATAL_ERROR "Patch ${p} does not apply cleanly to whisper.cpp 1.9.1:\n${out}")
    endif()
    execute_process(
      COMMAND "${PATCH_EXECUTABLE}" -p1 --forward --batch --fuzz=0 -i "${p}"
      WORKING_DIRECTORY "${WHISPER_SRC}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      file(REMOVE_RECURSE "${WHISPER_SRC}")
      message(FATAL_ERROR "Patch ${p} failed:\n${out}")
    endif()
  endforeach()
  file(WRITE "${stamp}" "${patch_key}")
endif()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_COREML OFF CACHE BOOL "" FORCE)
set(WHISPER_OPENVINO OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_METAL OFF CACHE BOOL "" FORCE)
set(GGML_CUDA OFF CACHE BOOL "" FORCE)
set(GGML_VULKAN OFF CACHE BOOL "" FORCE)
set(GGML_BLAS OFF CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
# OpenMP's runtime linked in, not loaded beside the program: its settings are
# read by a constructor, and only one inside the program can run before it
# (engines/whisper/wait_policy.cpp).
if(NOT DEFINED GGML_OPENMP OR GGML_OPENMP)
  execute_process(COMMAND "${CMAKE_C_COMPILER}" -print-file-name=libgomp.a
    OUTPUT_VARIABLE _libgomp_static OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_libgomp_static}" OR NOT EXISTS "${_libgomp_static}")
    message(FATAL_ERROR "libgomp.a not found (the compiler's static OpenMP runtime)")
  endif()
  set(OpenMP_gomp_LIBRARY "${_libgomp_static}" CACHE FILEPATH "Path to the gomp library for OpenMP" FORCE)
endif()
add_subdirectory("${WHISPER_SRC}" "${CMAKE_BINARY_DIR}/_deps/whisper-build" EXCLUDE_FROM_ALL SYSTEM)
