# zlib's inflate for the image, built from Debian's zlib source package, fetched at configure time.
set(KORVU_ZLIB_WORK ${CMAKE_BINARY_DIR}/zlib-source)
if(NOT EXISTS ${KORVU_ZLIB_WORK}/zlib/inflate.c)
    # Once per build tree, a few seconds: the script reports each step as it goes (on standard error,
    # so that it shows even when the configure output is hidden).
    message(STATUS "Fetching Debian's zlib source package into ${KORVU_ZLIB_WORK} "
                   "(needs the package mirror and dpkg-dev)")
    execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/fetch-zlib-source.sh ${KORVU_ZLIB_WORK}
                    RESULT_VARIABLE fetch_result OUTPUT_VARIABLE fetch_output
                    ERROR_VARIABLE fetch_log ECHO_ERROR_VARIABLE)
    if(NOT fetch_result EQUAL 0 OR NOT EXISTS ${KORVU_ZLIB_WORK}/zlib/inflate.c)
        message(FATAL_ERROR "Could not fetch zlib's source package (the reason is above; apt-get's and "
                            "dpkg-source's output is in ${KORVU_ZLIB_WORK}/fetch.log)")
    endif()
endif()
set(KORVU_ZLIB_SOURCE ${KORVU_ZLIB_WORK}/zlib)

# The image's inflate must be the same zlib release as the host's, which the host tests use.
file(STRINGS ${KORVU_ZLIB_SOURCE}/zlib.h image_zlib_version REGEX "^#define ZLIB_VERSION ")
find_package(ZLIB REQUIRED)
file(STRINGS ${ZLIB_INCLUDE_DIRS}/zlib.h host_zlib_version REGEX "^#define ZLIB_VERSION ")
if(NOT image_zlib_version STREQUAL host_zlib_version)
    message(FATAL_ERROR "zlib source (${image_zlib_version}) differs from the host's (${host_zlib_version})")
endif()
