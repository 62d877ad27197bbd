# libcurl, as the target CURL::libcurl.
#
# By default Debian's libcurl4 (libcurl4-openssl-dev), which `apt upgrade` patches like every
# other library keystrel links.
#
# KEYSTREL_MINIMAL_CURL=ON links a static libcurl for HTTP and HTTPS over OpenSSL alone instead,
# built from Debian's curl source package by scripts/build-curl.sh at the first configure, into
# KEYSTREL_CURL_PREFIX: it leaves out the libraries of the protocols and encodings keystrel
# never uses (about 3.8 MB resident, 0.4 MB of it private). No package carries that build, so
# nothing upgrades it: each configure compares it with the archive's curl and warns when the
# archive has a newer one. The container image's build stage builds that way, from a clean
# tree, so each image takes the current source.
option(KEYSTREL_MINIMAL_CURL
       "Link a static libcurl for HTTP and HTTPS alone, built by scripts/build-curl.sh" OFF)

if(NOT KEYSTREL_MINIMAL_CURL)
  find_package(CURL REQUIRED)
  return()
endif()

set(KEYSTREL_CURL_PREFIX "${CMAKE_SOURCE_DIR}/.deps/curl" CACHE PATH
    "Where scripts/build-curl.sh puts the libcurl of KEYSTREL_MINIMAL_CURL")
set(_ks_build_curl "${CMAKE_SOURCE_DIR}/scripts/build-curl.sh")
if(NOT EXISTS "${KEYSTREL_CURL_PREFIX}/lib/libcurl.a" OR
   NOT EXISTS "${KEYSTREL_CURL_PREFIX}/.source")
  execute_process(COMMAND "${_ks_build_curl}" "${KEYSTREL_CURL_PREFIX}"
                  RESULT_VARIABLE _ks_curl_built)
  if(NOT _ks_curl_built EQUAL 0)
    message(FATAL_ERROR "scripts/build-curl.sh could not build libcurl in ${KEYSTREL_CURL_PREFIX}")
  endif()
else()
  # Offline: the script reads apt's own lists. Only a build the archive has overtaken warns; a
  # machine whose lists cannot tell configures as well.
  execute_process(COMMAND "${_ks_build_curl}" --check "${KEYSTREL_CURL_PREFIX}"
                  RESULT_VARIABLE _ks_curl_current OUTPUT_VARIABLE _ks_curl_said
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_ks_curl_current EQUAL 1)
    message(WARNING "${_ks_curl_said}")
  else()
    message(STATUS "KEYSTREL_MINIMAL_CURL: ${_ks_curl_said}")
  endif()
endif()
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${KEYSTREL_CURL_PREFIX}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${KEYSTREL_CURL_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
