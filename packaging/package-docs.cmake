# Run by cpack on the staged files before it packs them (CPACK_PRE_BUILD_SCRIPTS): the files a
# Debian package carries beside the installed ones. They are not part of `cmake --install`.
set(doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
set(overrides "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides")
set(here "${CPACK_SERIAL_FORWARDER_PACKAGING_DIR}")
file(MAKE_DIRECTORY "${doc}" "${overrides}")

configure_file("${here}/copyright" "${doc}/copyright" COPYONLY)
configure_file("${here}/lintian-overrides" "${overrides}/${CPACK_PACKAGE_NAME}" COPYONLY)

# The changelog is signed by the package's maintainer on the commit's date (SOURCE_DATE_EPOCH,
# which string(TIMESTAMP) follows), in the RFC 5322 form dpkg-parsechangelog reads.
set(maintainer "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${here}/changelog.in" "${doc}/changelog" @ONLY)
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip -9n failed on ${doc}/changelog")
endif()

file(CHMOD "${doc}" "${overrides}" "${overrides}/.." DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD "${doc}/copyright" "${doc}/changelog.gz" "${overrides}/${CPACK_PACKAGE_NAME}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
