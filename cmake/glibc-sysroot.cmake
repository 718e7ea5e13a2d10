# The C library of the portable Linux programs: with ZINDLE_SYSROOT set
# (an older glibc's headers, libraries and start files; scripts/setup.sh
# unpacks Debian bullseye's glibc 2.31 into build/roots/glibc-2.31-<arch>),
# the program is compiled against that glibc's headers and linked against
# its libc.so, so it asks for no symbol version newer than that glibc's.
# The compiler stays this machine's GCC (and its C++ runtime, linked
# statically); what that runtime needs from a newer glibc is bound inside
# the program (src/glibc_compat_posix.cpp).
#
# Included by the toolchain files after they name ZINDLE_CROSS_TRIPLE and
# the compilers. The flags go into CMAKE_<LANG>_FLAGS_INIT: a build that
# adds flags of its own gives them there too, not as CMAKE_<LANG>_FLAGS.
include_guard(GLOBAL)  # a toolchain file is read more than once
if(NOT ZINDLE_SYSROOT)
  return()
endif()
get_filename_component(ZINDLE_SYSROOT "${ZINDLE_SYSROOT}" ABSOLUTE)
set(CMAKE_SYSROOT ${ZINDLE_SYSROOT})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZINDLE_SYSROOT ZINDLE_STATIC_DEPS)

# GCC searches its own library folders (this machine's glibc, or the cross
# compiler's copy of it) before the sysroot's: the start files (-B) and the
# libraries (-L) of the sysroot come first.
set(_zindle_libdir ${ZINDLE_SYSROOT}/usr/lib/${ZINDLE_CROSS_TRIPLE})
set(_zindle_link "-B${_zindle_libdir} -L${_zindle_libdir} -L${ZINDLE_SYSROOT}/lib/${ZINDLE_CROSS_TRIPLE}")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " ${_zindle_link}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " ${_zindle_link}")
string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " ${_zindle_link}")

# Headers: the compiler's own search list with the sysroot, less any folder
# outside it that holds C library headers (a cross compiler searches its
# own copy of the newer glibc's headers, /usr/<triple>/include, before the
# sysroot's). The list is read from the compiler and given back in order
# after -nostdinc.
foreach(_zindle_lang C CXX)
  if(_zindle_lang STREQUAL C)
    set(_zindle_cc ${CMAKE_C_COMPILER})
    set(_zindle_x c)
  else()
    set(_zindle_cc ${CMAKE_CXX_COMPILER})
    set(_zindle_x c++)
  endif()
  execute_process(
    COMMAND ${_zindle_cc} --sysroot=${ZINDLE_SYSROOT} -x${_zindle_x} -E -v -
    INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE _zindle_out RESULT_VARIABLE _zindle_rc)
  if(NOT _zindle_rc EQUAL 0)
    message(FATAL_ERROR "${_zindle_cc} could not list its include folders:\n${_zindle_out}")
  endif()
  string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)\nEnd of search list.*" "\\1"
                       _zindle_dirs "${_zindle_out}")
  string(REPLACE "\n" ";" _zindle_dirs "${_zindle_dirs}")
  set(_zindle_flags "-nostdinc")
  foreach(_zindle_dir IN LISTS _zindle_dirs)
    string(STRIP "${_zindle_dir}" _zindle_dir)
    get_filename_component(_zindle_dir "${_zindle_dir}" REALPATH)
    if(NOT _zindle_dir MATCHES "^${ZINDLE_SYSROOT}/" AND EXISTS ${_zindle_dir}/stdio.h)
      continue()  # another C library's headers
    endif()
    string(APPEND _zindle_flags " -isystem ${_zindle_dir}")
  endforeach()
  string(APPEND CMAKE_${_zindle_lang}_FLAGS_INIT " ${_zindle_flags}")
endforeach()
