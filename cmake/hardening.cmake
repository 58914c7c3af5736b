# MORV_HARDENING: Debian's hardening flags (what dpkg-buildflags gives with hardening=+all),
# with stack-clash protection and, on x86, control-flow protection, for every target of the
# build. The release preset, which the package is built from, sets it, and so does ci, so that
# the tests run the code as it ships. Not for Debug builds (_FORTIFY_SOURCE needs the optimiser)
# nor for sanitizer builds (the sanitizers intercept the calls that fortify wraps).
#
# -g and -O2, which dpkg-buildflags gives too, are the build type's business: the release build
# keeps -O3.
option(MORV_HARDENING "Build with Debian's hardening flags (the release and ci presets)" OFF)

if(NOT MORV_HARDENING)
  return()
endif()
if(MORV_SANITIZE)
  message(FATAL_ERROR "MORV_HARDENING is for builds without sanitizers (MORV_SANITIZE is "
                      "\"${MORV_SANITIZE}\")")
endif()
if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  message(FATAL_ERROR "MORV_HARDENING needs an optimised build: _FORTIFY_SOURCE does nothing "
                      "at -O0 (CMAKE_BUILD_TYPE is \"${CMAKE_BUILD_TYPE}\")")
endif()

add_compile_options(
  -fstack-protector-strong
  -fstack-clash-protection
  -Wformat -Werror=format-security
  -D_FORTIFY_SOURCE=2
  # Keeps the build's paths out of the binary and its debug information.
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  add_compile_options(-fcf-protection)
endif()

# PIE by flags rather than POSITION_INDEPENDENT_CODE, which would build the static libraries
# with -fPIC: GCC then takes every global function for one that may be interposed, and inlines
# none that is not declared inline.
add_compile_options(-fPIE)
add_link_options(-pie LINKER:-z,relro LINKER:-z,now)
