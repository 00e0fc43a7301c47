# Third-party libraries linked from their static archives where Debian ships
# them. Each shared library a process loads costs resident memory before any
# of its code runs (relocated data, symbol tables searched at each lookup,
# constructors: GnuTLS initialises itself and p11-kit on load); an idle
# daemon with all of them shared stood at 20 MB. The C runtime and p11-kit,
# which has no archive, stay shared; fmt, which has none either, is compiled
# from its headers, so that the executable can link the C++ runtime's archive.
option(WENDRIFT_STATIC_DEPS "Link third-party libraries statically where an archive exists" ON)

if(WENDRIFT_STATIC_DEPS)
  set(Boost_USE_STATIC_LIBS ON)
  # libarchive's format table names every writer, so its xar writer (and
  # libxml2) would be linked though nothing calls it: unused sections go, and
  # so do shared libraries nothing calls.
  add_link_options(-Wl,--gc-sections -Wl,--as-needed)
  # The archives need one another in orders no single list satisfies.
  set(CMAKE_CXX_LINK_EXECUTABLE
      "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> -Wl,--start-group <LINK_LIBRARIES> -Wl,--end-group")
  add_library(wd_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt.cpp)
  add_library(fmt::fmt ALIAS wd_fmt)
endif()

# Points imported target <target> at the static archives of pkg-config
# module <module> and of what it needs (a dependency without an archive, and
# the C runtime's own, stay shared).
function(wendrift_static_pkg target module)
  if(NOT WENDRIFT_STATIC_DEPS)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "WENDRIFT_PC_${module}" prefix)
  pkg_check_modules(${prefix} REQUIRED QUIET ${module})
  set(libs "")
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    string(MAKE_C_IDENTIFIER "WENDRIFT_ARCHIVE_${name}" var)
    if(NOT name MATCHES "^(c|m|dl|pthread|rt|atomic)$")
      find_library(${var} NAMES lib${name}.a HINTS ${${prefix}_STATIC_LIBRARY_DIRS})
    endif()
    if(${var})
      list(APPEND libs ${${var}})
    else()
      list(APPEND libs ${name})
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${libs}")
  else()
    list(POP_FRONT libs archive)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${archive}" INTERFACE_LINK_LIBRARIES "${libs}")
  endif()
endfunction()
