# fetch_npm_tarball(<name@version> <sha512-integrity> <out-var>)
# Fetches one npm package tarball with `npm pack` into the build tree, checks
# its integrity against the pinned value and sets <out-var> to the unpacked
# "package" folder. A tarball already present and intact is not fetched again.
function(fetch_npm_tarball spec integrity out_var)
  string(REGEX REPLACE "[@/]" "_" key "${spec}")
  set(dir "${CMAKE_BINARY_DIR}/_deps/npm/${key}")
  set(tgz "${dir}/package.tgz")
  set(unpacked "${dir}/src")
  file(MAKE_DIRECTORY "${dir}")

  string(REGEX REPLACE "^sha512-" "" want_b64 "${integrity}")
  set(have_ok FALSE)
  if(EXISTS "${tgz}")
    _npm_integrity("${tgz}" have_b64)
    if(have_b64 STREQUAL want_b64)
      set(have_ok TRUE)
    endif()
  endif()

  if(NOT have_ok)
    find_program(NPM_EXECUTABLE npm REQUIRED)
    message(STATUS "Fetching ${spec} from the npm registry")
    execute_process(
      COMMAND "${NPM_EXECUTABLE}" pack "${spec}" --silent --pack-destination "${dir}"
      WORKING_DIRECTORY "${dir}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE packed ERROR_VARIABLE err
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm pack ${spec} failed (${rc}): ${err}")
    endif()
    string(REGEX REPLACE ".*\n" "" packed "${packed}")
    file(RENAME "${dir}/${packed}" "${tgz}")
    _npm_integrity("${tgz}" have_b64)
    if(NOT have_b64 STREQUAL want_b64)
      file(REMOVE "${tgz}")
      message(FATAL_ERROR "Integrity check failed for ${spec}: got sha512-${have_b64}, want ${integrity}")
    endif()
    file(REMOVE_RECURSE "${unpacked}")
  endif()

  if(NOT EXISTS "${unpacked}/.unpacked")
    file(REMOVE_RECURSE "${unpacked}")
    file(MAKE_DIRECTORY "${unpacked}")
    file(ARCHIVE_EXTRACT INPUT "${tgz}" DESTINATION "${unpacked}")
    file(TOUCH "${unpacked}/.unpacked")
  endif()
  set(${out_var} "${unpacked}/package" PARENT_SCOPE)
endfunction()

# npm's integrity value is the base64 of the tarball's SHA-512.
function(_npm_integrity file out_var)
  find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
  execute_process(
    COMMAND "${OPENSSL_EXECUTABLE}" dgst -sha512 -binary "${file}"
    COMMAND "${OPENSSL_EXECUTABLE}" base64 -A
    RESULT_VARIABLE rc OUTPUT_VARIABLE b64 OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Could not hash ${file}")
  endif()
  set(${out_var} "${b64}" PARENT_SCOPE)
endfunction()
