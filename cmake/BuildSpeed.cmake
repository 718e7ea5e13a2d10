# Build speed: precompiled headers and a faster linker. Included at the end of
# the top-level CMakeLists.txt, once every target exists. Neither changes
# what the programs do: the same sources are compiled with the same flags.

# Precompiled headers, for the targets where they pay: most files of the
# command tree, of its tests and of the local service's tests include the
# JSON library, and the tests GoogleTest and, through the stand-in servers,
# httplib; parsed once per target they save a tenth to a fifth of each
# file's compile time. Elsewhere most files include none of them, and
# loading a precompiled header costs such a file more than it saves. Each
# target precompiles its own copy with its own flags, so a sanitizer or
# release build never loads a header built for another. Off by default under
# a compiler launcher (ccache caches nothing that loads a precompiled header
# unless told to be sloppy about it) and for Windows (the cross build keeps
# its plain form).
if(CMAKE_CXX_COMPILER_LAUNCHER OR WIN32)
  set(zindle_pch_default OFF)
else()
  set(zindle_pch_default ON)
endif()
option(ZINDLE_PCH "Precompile the heavy headers of the largest targets" ${zindle_pch_default})
if(ZINDLE_PCH)
  set(zindle_pch_common <string> <string_view> <vector> <map> <memory> <optional> <functional>
    <chrono> <nlohmann/json.hpp>)
  foreach(target zindle_cli)
    if(TARGET ${target})
      target_precompile_headers(${target} PRIVATE ${zindle_pch_common})
    endif()
  endforeach()
  foreach(target zindle_cli_tests zindle_zindled_tests)
    if(TARGET ${target})
      target_precompile_headers(${target} PRIVATE ${zindle_pch_common} <gtest/gtest.h> <httplib.h>)
    endif()
  endforeach()
endif()

# The linker: lld links the test programs and fuzz targets (many, each with
# most of the modules and, in the sanitizer builds, large debug sections) in
# a fraction of GNU ld's time. The programs that are shipped, zindle and
# zindled, keep the system's default linker.
if(NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ZINDLE_HAVE_LLD)
  option(ZINDLE_LLD "Link the test programs and fuzz targets with lld" ${ZINDLE_HAVE_LLD})
  if(ZINDLE_LLD)
    function(zindle_collect_targets dir out)
      get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
      get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
      foreach(sub ${subdirs})
        zindle_collect_targets(${sub} sub_targets)
        list(APPEND targets ${sub_targets})
      endforeach()
      set(${out} ${targets} PARENT_SCOPE)
    endfunction()
    zindle_collect_targets(${PROJECT_SOURCE_DIR} all_targets)
    foreach(target ${all_targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE" AND target MATCHES "^(zindle_.*_tests|fuzz_.*)$")
        target_link_options(${target} PRIVATE -fuse-ld=lld)
      endif()
    endforeach()
  endif()
endif()
