# Debian's hardening flags, as dpkg-buildflags gives them with every hardening
# feature on (_FORTIFY_SOURCE, the stack protector, RELRO with immediate
# binding), for a native build where dpkg-buildflags exists; the binary is a
# position-independent executable. The optimisation and debug flags are left
# to the build type. The sanitizer and fuzz builds turn this off.
option(QUORVANE_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(QUORVANE_HARDENING AND DPKG_BUILDFLAGS AND UNIX AND NOT CMAKE_CROSSCOMPILING)
  function(quorvane_dpkg_buildflags kind result)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(g|O[0-9sz]?)$")
    set(${result} ${flags} PARENT_SCOPE)
  endfunction()
  quorvane_dpkg_buildflags(CPPFLAGS hardening_cppflags)
  quorvane_dpkg_buildflags(CXXFLAGS hardening_cxxflags)
  quorvane_dpkg_buildflags(LDFLAGS hardening_ldflags)
  add_compile_options(${hardening_cppflags} ${hardening_cxxflags})
  add_link_options(${hardening_ldflags})
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  message(STATUS "Hardening flags: ${hardening_cppflags} ${hardening_cxxflags} ${hardening_ldflags}")
endif()
