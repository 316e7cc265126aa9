# Every target builds with -Wall -Wextra. QUORVANE_WERROR makes a warning an
# error; its default is taken from the environment variable of the same name
# when a build directory is first configured, so CI turns it on for all its
# builds (presets and package builds alike) with one export. A user's build
# leaves it off: a newer compiler's new warning does not stop it.
add_compile_options($<$<CXX_COMPILER_ID:GNU,Clang>:-Wall$<SEMICOLON>-Wextra>)
# gcc 12 warns of an overlapping copy inside libstdc++ wherever a literal is
# put before a temporary string ("F" + std::to_string(i)), which cannot
# overlap (gcc bug 105329, mended in gcc 13); its -Wrestrict is off there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
set(quorvane_werror_default OFF)
if(DEFINED ENV{QUORVANE_WERROR} AND NOT "$ENV{QUORVANE_WERROR}" STREQUAL "")
  set(quorvane_werror_default "$ENV{QUORVANE_WERROR}")
endif()
option(QUORVANE_WERROR "Treat compiler warnings as errors (CI turns it on)" ${quorvane_werror_default})
set(CMAKE_COMPILE_WARNING_AS_ERROR ${QUORVANE_WERROR})
