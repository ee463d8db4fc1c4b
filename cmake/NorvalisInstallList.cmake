# Run by `cmake --install` after everything else is installed: writes the
# list of what this install put under its prefix to
# "<prefix>/${NORVALIS_INSTALL_LIST}", one installed path (without DESTDIR)
# a line, the list itself included, which scripts/uninstall removes by. The
# build tree's install_manifest.txt cannot be that list: every install of the
# tree rewrites it, whatever prefix or DESTDIR that install had. What the
# list of an earlier install here named and is still there stays listed, so
# that a file a later build no longer installs still goes with the
# uninstall.
set(_destdir "$ENV{DESTDIR}")
set(_list "${CMAKE_INSTALL_PREFIX}/${NORVALIS_INSTALL_LIST}")
set(_files ${CMAKE_INSTALL_MANIFEST_FILES})
if(EXISTS "${_destdir}${_list}")
  file(STRINGS "${_destdir}${_list}" _earlier)
  foreach(_file IN LISTS _earlier)
    string(FIND "${_file}" "${CMAKE_INSTALL_PREFIX}/" _at)
    if(_at EQUAL 0 AND (EXISTS "${_destdir}${_file}" OR IS_SYMLINK "${_destdir}${_file}"))
      list(APPEND _files "${_file}")
    endif()
  endforeach()
endif()
list(APPEND _files "${_list}")
list(REMOVE_DUPLICATES _files)
list(JOIN _files "\n" _text)
message(STATUS "Installing: ${_destdir}${_list}")
file(WRITE "${_destdir}${_list}" "${_text}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_list}")
