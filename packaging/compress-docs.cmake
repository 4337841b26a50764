# Run by CPack on the package's staging tree before it is packed: compresses
# the man pages and the changelog with gzip -9n (no name, no time stamp: the
# same sources give the same package), as Debian's policy wants.  README.md
# and the docs stay as they are: they link to each other and to the
# examples by their names, and a reader opens them as they are.  The
# copyright file stays as it is.  Writes the changelog that a Debian package carries:
# one entry for the version packed (SOURCE_DATE_EPOCH, when set, dates it).
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(GLOB_RECURSE pages LIST_DIRECTORIES false "${root}/share/man/*")
set(doc "${root}/share/doc/bridgeperf")
string(TIMESTAMP when "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
  "bridgeperf (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Packaged from the project's sources at version ${CPACK_PACKAGE_VERSION}.\n\n"
  " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${when}\n")
set(files "${doc}/changelog")
foreach(page IN LISTS pages)
  if(NOT IS_SYMLINK "${page}" AND NOT page MATCHES "\\.gz$")
    list(APPEND files "${page}")
  endif()
endforeach()
foreach(f IN LISTS files)
  if(EXISTS "${f}")
    execute_process(COMMAND gzip -9nf "${f}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip -9nf ${f} failed: ${rc}")
    endif()
  endif()
endforeach()
