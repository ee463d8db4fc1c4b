# Run by `cmake --install` after everything else is installed: strips the
# installed program and libraries, keeping their debug information in
# "<dir>/.debug/<name>.debug" with a debug link to it, and records what it
# made (and the program's link in bin/) in the install manifest, so that an
# uninstall by the manifest leaves nothing behind. The manifest names the
# installed paths, without DESTDIR, as CMake's own entries do.
set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
foreach(_rel IN LISTS NORVALIS_STRIPPED)
  set(_file "${_root}/${_rel}")
  if(NOT EXISTS "${_file}")
    continue()
  endif()
  get_filename_component(_dir "${_file}" DIRECTORY)
  get_filename_component(_name "${_file}" NAME)
  set(_debug "${_dir}/.debug/${_name}.debug")
  get_filename_component(_listed "${CMAKE_INSTALL_PREFIX}/${_rel}" DIRECTORY)
  set(_listed "${_listed}/.debug/${_name}.debug")
  execute_process(COMMAND "${NORVALIS_READELF}" -S -W "${_file}" OUTPUT_VARIABLE _sections ERROR_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  string(FIND "${_sections}" " .debug_info " _debug_at)
  string(FIND "${_sections}" " .symtab " _symtab_at)
  # Stripped already: the install found the file up to date and left it, as
  # it must while a host server runs it (a settings command finds the host
  # server by its program's path, which a replaced file no longer is).
  if(_symtab_at EQUAL -1 AND _debug_at EQUAL -1)
    if(EXISTS "${_debug}")
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_listed}")
    endif()
    continue()
  endif()
  # A new file is written and renamed over the installed one, so a running
  # host server keeps the program it started with.
  set(_tmp "${_dir}/.${_name}.stripping")
  if(_debug_at GREATER -1)
    file(MAKE_DIRECTORY "${_dir}/.debug")
    execute_process(COMMAND "${NORVALIS_OBJCOPY}" --only-keep-debug --compress-debug-sections "${_file}" "${_debug}"
                    COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND "${NORVALIS_STRIP}" --strip-unneeded -o "${_tmp}" "${_file}" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND "${NORVALIS_OBJCOPY}" --add-gnu-debuglink=${_debug} "${_tmp}" WORKING_DIRECTORY "${_dir}"
                    COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_listed}")
    message(STATUS "Stripping: ${_file} (debug information in ${_debug})")
  else()
    execute_process(COMMAND "${NORVALIS_STRIP}" --strip-unneeded -o "${_tmp}" "${_file}" COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS "Stripping: ${_file}")
  endif()
  # The stripped file keeps the built one's time, which is what the next
  # install compares to find it up to date.
  execute_process(COMMAND touch -r "${_file}" "${_tmp}" COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME "${_tmp}" "${_file}")
endforeach()
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/${NORVALIS_BIN_LINK}")
