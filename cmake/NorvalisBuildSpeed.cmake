# What keeps a contributor's cold build short: precompiled headers for the
# heaviest headers that most translation units include (Boost.Asio,
# nlohmann/json, the generated wire schemas, GoogleTest), a faster linker
# where one is installed, and thin static archives.

# GCC takes a precompiled header only when the options that shape code and
# the macros it was made with agree; otherwise it reads the header text
# instead, so a mismatch costs time, never correctness. clang refuses such a
# header outright, so the fuzz build (clang) and other compilers go without.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT NORVALIS_FUZZ)
  set(_pch_default ON)
else()
  set(_pch_default OFF)
endif()
option(NORVALIS_PCH "Precompile the heaviest shared headers" ${_pch_default})
# A source whose macros differ from its precompiled header's reads the header
# text instead, silently; NORVALIS_PCH_CHECK=ON makes each such source a
# warning (so an error with NORVALIS_WERROR), to find them.
option(NORVALIS_PCH_CHECK "Warn where a precompiled header cannot be used" OFF)
set(CMAKE_PCH_WARN_INVALID ${NORVALIS_PCH_CHECK})
# Every C++ source is compiled for threads (-pthread, which defines
# _REENTRANT), not only those whose libraries' flags happen to say so: the
# system headers in a precompiled header read that macro, so it must be the
# same for all of its users.
if(NORVALIS_PCH)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)
endif()
# With the headers parsed up front g++ 12 inlines std::string's assignment of
# a literal differently and reports a copy "exceeding maximum object size" in
# it (ui_api_main_http.cpp's map insert_or_assign of " "): libstdc++'s code is
# right, as with -Wrestrict above. The same inlining makes it see a copy out
# of a short string's bounds in a string concatenation (codec_log_text_test).
if(NORVALIS_PCH AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow> $<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds>)
endif()

# GCC collects its garbage each time its heap has grown by a share of what
# survived the last collection (twice over on machines with a gigabyte or
# more). The batches' translation units hold a gigabyte or two, and each
# collection walks all of it. Letting the heap grow fourfold from 256 MB
# before a collection makes the same objects in less time (a cold build on
# two cores: the product's compiles 2 %, the test programs' 8 to 11 %; the
# largest batches 6 to 15 % on a loaded machine), but takes a fifth to a
# third more memory per compiler (the ipc batch 1.7 GB to 2.2 GB): a gain
# for a machine that builds on a few cores with memory to spare, as the CI
# run does (.ci/run turns it on), a risk for one that runs many jobs beside
# other work.
option(NORVALIS_COMPILER_GC_GROWTH "Let GCC's heap grow further between its collections" OFF)
if(NORVALIS_COMPILER_GC_GROWTH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-expand=400>
                      $<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=262144>)
endif()

# The product's libraries and programs (libs/, src/, app/, runner/) compile
# their sources a few at a time in one translation unit, as the test programs
# do (tests/CMakeLists.txt): the headers they share (Asio, GTK, the wire
# schemas) are read and their templates instantiated once per batch instead
# of once per file. Sources of one target therefore must not define the same
# internal names; a source whose headers' macros would break the sources after
# it (X11's None, Status, Bool, ...) compiles on its own
# (norvalis_unity_exclude_x11 below).
# A program that links a batched static library takes a whole batch where it
# needed one source, and with it all that the batch needs: a test program that
# also loads libnorvalis.so must not end up with the wire schema's
# descriptors, which would register twice and abort (see the link order in
# tests/CMakeLists.txt and the sources kept out of the channel's batches in
# src/ipc and src/platform). NORVALIS_UNITY=OFF compiles one source at a time.
option(NORVALIS_UNITY "Compile the product's sources in batches" ON)
set(NORVALIS_UNITY_BATCH 16 CACHE STRING "Sources per batch of a product library or program")
set(CMAKE_UNITY_BUILD ${NORVALIS_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${NORVALIS_UNITY_BATCH})

# norvalis_unity_exclude_x11(<dirs...>): in the targets of <dirs> and their
# subfolders, a source that includes X11's or libxdo's headers compiles on its
# own. Called once the whole tree is read (sources may be added to a target
# from other folders).
function(norvalis_unity_exclude_x11)
  if(NOT NORVALIS_UNITY)
    return()
  endif()
  get_property(_dirs DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    set(_product FALSE)
    foreach(_top ${ARGN})
      if(_dir STREQUAL _top OR _dir MATCHES "^${_top}/")
        set(_product TRUE)
      endif()
    endforeach()
    if(NOT _product)
      continue()
    endif()
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target ${_targets})
      get_target_property(_type ${_target} TYPE)
      if(_type STREQUAL "INTERFACE_LIBRARY" OR _type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(_unity ${_target} UNITY_BUILD)
      if(NOT _unity)
        continue()
      endif()
      # In a batch every source but the first is an included file, so a
      # coroutine's frame or a class holding a type of its source's anonymous
      # namespace would count as a header's type given to other files; each
      # source still has it to itself. (The warning is GCC's; clang has no
      # such option.)
      target_compile_options(${_target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
      get_target_property(_sources ${_target} SOURCES)
      get_target_property(_base ${_target} SOURCE_DIR)
      foreach(_src ${_sources})
        if(_src MATCHES "^\\$<")
          continue()
        endif()
        get_filename_component(_path ${_src} ABSOLUTE BASE_DIR ${_base})
        if(_path MATCHES "\\.cpp$" AND EXISTS ${_path})
          file(STRINGS ${_path} _x11 REGEX "^#include [<\"](X11/|gdk/gdkx\\.h|xdo\\.h)" LIMIT_COUNT 1)
          if(_x11)
            set_source_files_properties(${_src} TARGET_DIRECTORY ${_target}
              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
          endif()
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()

set(NORVALIS_PCH_ASIO
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp>)
set(NORVALIS_PCH_JSON <nlohmann/json.hpp>)

# ccache caches compiles against a precompiled header only when told that the
# header's macros and time stamps may be taken as they are.
if(CCACHE_PROGRAM AND NORVALIS_PCH)
  set(_ccache_launcher ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache_launcher})
endif()

# norvalis_pch_owner(<name> [EXECUTABLE] LIBS <targets...> HEADERS <headers...>)
# A target that only makes one precompiled header, which others take with
# norvalis_use_pch. Position-independent libraries and programs (-fPIC,
# -fPIE) cannot share one, hence EXECUTABLE for the programs' header. The
# owner's macros (those of LIBS) must be ones every user has.
function(norvalis_pch_owner name)
  if(NOT NORVALIS_PCH)
    return()
  endif()
  cmake_parse_arguments(P "EXECUTABLE" "" "LIBS;HEADERS" ${ARGN})
  set(_anchor ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${_anchor} CONTENT "// Compiled only for its precompiled header.\n")
  if(P_EXECUTABLE)
    set(_main ${CMAKE_BINARY_DIR}/pch/${name}_main.cpp)
    file(CONFIGURE OUTPUT ${_main} CONTENT "int main() { return 0; }\n")
    add_executable(${name} EXCLUDE_FROM_ALL ${_anchor} ${_main})
  else()
    add_library(${name} OBJECT EXCLUDE_FROM_ALL ${_anchor})
  endif()
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  set(_headers)
  foreach(h ${P_HEADERS})
    list(APPEND _headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  target_precompile_headers(${name} PRIVATE ${_headers})
endfunction()

# norvalis_use_pch(<target> <owner>): <target>'s C++ sources start from
# <owner>'s precompiled header.
function(norvalis_use_pch target owner)
  if(NORVALIS_PCH AND TARGET ${owner})
    target_precompile_headers(${target} REUSE_FROM ${owner})
    # The header is C++ only: the C sources of a mixed target compile as before,
    # each on its own (a batch of C sources would be given the C++ header).
    get_target_property(_sources ${target} SOURCES)
    list(FILTER _sources INCLUDE REGEX "\\.c$")
    if(_sources)
      set_source_files_properties(${_sources} PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()

# lld (or mold) links the large test programs and the core in a fraction of
# the time of the default linker.
find_program(NORVALIS_MOLD mold)
find_program(NORVALIS_LLD ld.lld)
include(CheckLinkerFlag)
set(NORVALIS_LINKER DEFAULT)
if(NORVALIS_MOLD)
  check_linker_flag(CXX "-fuse-ld=mold" NORVALIS_LINK_MOLD)
endif()
if(NORVALIS_LINK_MOLD)
  add_link_options(-fuse-ld=mold)
  set(CMAKE_REQUIRED_FLAGS "${CMAKE_REQUIRED_FLAGS} -fuse-ld=mold")
  set(NORVALIS_LINKER MOLD)
elseif(NORVALIS_LLD)
  check_linker_flag(CXX "-fuse-ld=lld" NORVALIS_LINK_LLD)
  if(NORVALIS_LINK_LLD)
    add_link_options(-fuse-ld=lld)
    set(CMAKE_REQUIRED_FLAGS "${CMAKE_REQUIRED_FLAGS} -fuse-ld=lld")
    set(NORVALIS_LINKER LLD)
  endif()
endif()

# A static library here is only ever linked into this tree's programs, so its
# archive may refer to the object files instead of holding a copy of each.
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
