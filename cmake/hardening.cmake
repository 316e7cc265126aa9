# Hardening for every build, native or cross, on Debian or elsewhere: the
# stack protector, _FORTIFY_SOURCE, stack-clash protection, control-flow
# protection (CET on x86-64, branch protection on arm64), full RELRO (RELRO
# with immediate binding) and a position-independent executable; for Windows
# the stack protector and _FORTIFY_SOURCE, the linker making the .exe
# relocatable with a non-executable stack (ASLR and DEP). Each flag is taken
# where the compiler or linker accepts it, so a target without one (no CET on
# ARM, no RELRO in a PE file) builds without it. A flag the build was given
# already, as a Debian package build gives dpkg-buildflags' in CXXFLAGS,
# CPPFLAGS and LDFLAGS, is left as given. The sanitizer and fuzz builds turn
# this off.
option(QUORVANE_HARDENING
       "Harden the binaries: stack protector, _FORTIFY_SOURCE, stack-clash and control-flow protection, full RELRO, PIE"
       ON)
if(NOT QUORVANE_HARDENING OR NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(given_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
set(given_link_flags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${build_type}}")
set(hardening_compile "")
set(hardening_link "")

# Takes a flag for compiling (quorvane_harden) or for linking
# (quorvane_harden_link) when the flags the build was given do not mention
# what given_pattern matches and the compiler or linker accepts it.
function(quorvane_harden flag given_pattern check_name)
  if(given_flags MATCHES "${given_pattern}")
    return()
  endif()
  check_cxx_compiler_flag("${flag}" ${check_name})
  if(${check_name})
    list(APPEND hardening_compile "${flag}")
    set(hardening_compile "${hardening_compile}" PARENT_SCOPE)
  endif()
endfunction()

function(quorvane_harden_link flag given_pattern check_name)
  if(given_link_flags MATCHES "${given_pattern}")
    return()
  endif()
  check_linker_flag(CXX "${flag}" ${check_name})
  if(${check_name})
    list(APPEND hardening_link "${flag}")
    set(hardening_link "${hardening_link}" PARENT_SCOPE)
  endif()
endfunction()

quorvane_harden(-fstack-protector-strong "-f(no-)?stack-protector" quorvane_has_stack_protector)
if(quorvane_has_stack_protector AND WIN32)
  # mingw-w64 has the stack protector's guard in libssp, which the compiler
  # driver links only when it is told at the link too.
  list(APPEND hardening_link -fstack-protector-strong)
endif()
# Windows probes each page of a large stack frame itself (and mingw-w64's
# compiler fails on its unwind tables with -fstack-clash-protection); CET
# there is a mark of the linker's that binutils does not make.
if(NOT WIN32)
  quorvane_harden(-fstack-clash-protection "stack-clash-protection" quorvane_has_stack_clash_protection)
endif()
if(WIN32)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  quorvane_harden(-fcf-protection=full "-fcf-protection" quorvane_has_cf_protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  quorvane_harden(-mbranch-protection=standard "-mbranch-protection" quorvane_has_branch_protection)
endif()

# _FORTIFY_SOURCE checks the sizes the compiler knows at the library's copy
# and string calls; it needs an optimised build (it warns without one) and is
# undefined first, as some compilers define it themselves. Level 3 where the
# C library has it, which falls back to 2 where it does not.
if(NOT given_flags MATCHES "_FORTIFY_SOURCE")
  set(fortify -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
  if(given_flags MATCHES "(^| )-O([1-9sz]|fast)?( |$)")
    list(APPEND hardening_compile ${fortify})
  else()
    foreach(word IN LISTS fortify)
      list(APPEND hardening_compile "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${word}>")
    endforeach()
  endif()
endif()

if(WIN32)
  quorvane_harden_link(-Wl,--dynamicbase "--dynamicbase" quorvane_has_dynamicbase)
  quorvane_harden_link(-Wl,--high-entropy-va "--high-entropy-va" quorvane_has_high_entropy_va)
  quorvane_harden_link(-Wl,--nxcompat "--nxcompat" quorvane_has_nxcompat)
else()
  quorvane_harden_link(-Wl,-z,relro "-z,?relro" quorvane_has_relro)
  quorvane_harden_link(-Wl,-z,now "-z,?now" quorvane_has_bind_now)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

add_compile_options(${hardening_compile})
add_link_options(${hardening_link})
list(JOIN hardening_compile " " compile_words)
list(JOIN hardening_link " " link_words)
message(STATUS "Hardening flags: ${compile_words} ${link_words}")
