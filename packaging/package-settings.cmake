# Read by cpack before it builds the Debian package (CPACK_PROJECT_CONFIG_FILE): what only the
# person building the package can say, taken from the environment of that run.

# The maintainer, in Debian's convention: DEBFULLNAME and DEBEMAIL, as dch reads them, unless
# the build names one. A package never goes out with a made-up address.
set(maintainer "${CPACK_SERIAL_FORWARDER_MAINTAINER}")
if(maintainer STREQUAL "" AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if(NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    # dch also takes DEBEMAIL as "Name <address>" on its own.
    set(maintainer "$ENV{DEBEMAIL}")
  endif()
endif()
if(maintainer STREQUAL "")
  # The leading blank keeps CMake from wrapping the line.
  message(FATAL_ERROR " The Debian package needs a maintainer: set DEBFULLNAME and DEBEMAIL, "
                      "or configure with -DSERIAL_FORWARDER_PACKAGE_MAINTAINER=\"Name <address>\"")
endif()
if(NOT maintainer MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR " The package maintainer must read \"Name <address>\", not \"${maintainer}\"")
endif()
set(CPACK_PACKAGE_CONTACT "${maintainer}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${maintainer}")

# Every time stamp in the package, the changelog's date included, is the time of the commit it
# is built from, so that two builds of one commit give the same bytes.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  find_program(SERIAL_FORWARDER_GIT git)
  if(SERIAL_FORWARDER_GIT)
    execute_process(COMMAND ${SERIAL_FORWARDER_GIT} -C "${CPACK_SERIAL_FORWARDER_SOURCE_DIR}"
                            log -1 --format=%ct
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_result ERROR_QUIET)
    if(git_result EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
    endif()
  endif()
endif()
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  message(STATUS "Not a git checkout and no SOURCE_DATE_EPOCH: the package takes today's date")
endif()

# dpkg-shlibdeps looks for a cross build's libraries among the packages of its architecture.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL CPACK_SERIAL_FORWARDER_BUILD_ARCH)
  set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()
