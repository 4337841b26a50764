# Run by CPack on the package's staging tree before it is packed: compresses
# the man pages and README with gzip -9n (no name, no time stamp: the same
# sources give the same package), as Debian's policy wants.  The copyright
# file stays as it is.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(GLOB_RECURSE pages LIST_DIRECTORIES false "${root}/share/man/*")
set(files "${root}/share/doc/bridgeperf/README.md")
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
