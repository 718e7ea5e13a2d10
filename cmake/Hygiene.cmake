# Shared build settings, attached to every target through INTERFACE libraries.

add_library(zindle_warnings INTERFACE)
target_compile_options(zindle_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)

add_library(zindle_sanitizers INTERFACE)
if(ZINDLE_SANITIZE)
  target_compile_options(zindle_sanitizers INTERFACE
    -fsanitize=${ZINDLE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(zindle_sanitizers INTERFACE -fsanitize=${ZINDLE_SANITIZE})
  if(ZINDLE_SANITIZE MATCHES "undefined")
    # Tests that take every file descriptor need to know (see testenv.h).
    target_compile_definitions(zindle_sanitizers INTERFACE ZINDLE_UBSAN=1)
  endif()
endif()

add_library(zindle_build INTERFACE)
target_link_libraries(zindle_build INTERFACE zindle_warnings zindle_sanitizers)
target_include_directories(zindle_build INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(zindle_build INTERFACE
  ZINDLE_VERSION="${PROJECT_VERSION}")

# zindle_module(NAME SOURCES... [DEPS ...] [PUBLIC_LIBS ...])
function(zindle_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(zindle_${name} STATIC ${M_SOURCES})
  target_link_libraries(zindle_${name} PUBLIC zindle_build ${M_LIBS})
  foreach(dep ${M_DEPS})
    target_link_libraries(zindle_${name} PUBLIC zindle_${dep})
  endforeach()
endfunction()
