# Shared build rules: warning flags, sanitizers and the helpers that every folder uses.

set(ORV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
    -Wcast-align -Wimplicit-fallthrough -Wformat=2)
# Warnings are errors in the project's own scripts and CI only: a packager's newer compiler may
# warn about what ours does not, and must still build a release.
if(ORV_WERROR)
  list(APPEND ORV_WARNINGS -Werror)
endif()
# GCC 12 at -O3 reports -Wrestrict, -Warray-bounds and -Wstringop-* inside libstdc++'s own
# string and vector code (GCC bugs 105329, 107852, 106199) for plain appends and copies; the
# sanitizer build checks bounds for real.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  foreach(w restrict array-bounds stringop-overread stringop-overflow)
    list(APPEND ORV_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-${w}>)
  endforeach()
endif()

if(WIN32)
  # Windows finds a program's DLLs beside it: the programs, tests among them, and the DLLs share
  # one directory.
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${ORV_PROGRAM_DIR})
  # Under wine, every program of the build (tests, and test discovery while building) runs in
  # the build's own wine prefix, so a user's ~/.wine is neither needed nor touched.
  if(CMAKE_CROSSCOMPILING AND ORV_WINE)
    set(ORV_WINEPREFIX ${PROJECT_BINARY_DIR}/wine)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/wine-run CONTENT [=[#!/bin/sh
# Runs a Windows program of this build under wine, in the build's own prefix.
export WINEPREFIX="@ORV_WINEPREFIX@"
export WINEDEBUG="${WINEDEBUG:--all}"
[ -f "$WINEPREFIX/.update-timestamp" ] ||
  flock "$WINEPREFIX.lock" sh -c '[ -f "$WINEPREFIX/.update-timestamp" ] || WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1'
exec "@ORV_WINE@" "$@"
]=] @ONLY)
    file(CHMOD ${PROJECT_BINARY_DIR}/wine-run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)
  endif()
endif()

if(ORV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(ORV_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)  # coverage for libFuzzer in every layer
  # Programs carry the coverage callbacks (the fuzz programs, libFuzzer itself); shared
  # libraries take them from the program that loads them.
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

# orv_component(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A subsystem: a static, position-independent library whose symbols stay hidden, so that each
# shared library that links it carries its own private copy and its own process-wide state.
function(orv_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORV_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC orv_headers ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# orv_exports(<name> SOURCES ... DEPS ...)
# Sources that define C exports, kept as objects so that the shared library that lists them
# in its DEPS carries every one of them.
function(orv_exports name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORV_WARNINGS})
  target_compile_definitions(${name} PRIVATE ORV_BUILDING_LIBRARY)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC orv_headers ${ARG_DEPS})
endfunction()

set(ORV_DESCRIPTION_JV_ICC_ORV "orv token library (SKF interface)")
set(ORV_DESCRIPTION_JV_ICC_MNGR "orv token management library")
set(ORV_DESCRIPTION_ORV_Reader "orv reader driver (PC/SC and virtual cards)")

# orv_version_resource(<target> <file name> <description>)
# On Windows, the target carries a VERSIONINFO resource: product orv, file and product version
# the project's, and what the file is.
function(orv_version_resource target file description)
  if(NOT WIN32)
    return()
  endif()
  set(ORV_RC_FILE ${file})
  get_filename_component(ORV_RC_NAME ${file} NAME_WE)
  set(ORV_RC_DESCRIPTION "${description}")
  if(file MATCHES "\\.exe$")
    set(ORV_RC_TYPE VFT_APP)
  else()
    set(ORV_RC_TYPE VFT_DLL)
  endif()
  set(rc ${PROJECT_BINARY_DIR}/version/${ORV_RC_NAME}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# The deliverables without a library of their own here get theirs once every folder is read.
if(WIN32)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL orv_version_resource_of_programs)
endif()
function(orv_version_resource_of_programs)
  if(TARGET orvtool)
    orv_version_resource(orvtool orvtool.exe "orv token and virtual card tool")
  endif()
endfunction()

# orv_shared_library(<target> OUTPUT <name> EXPORTS <list-file> SOURCES ... DEPS ...)
# A deliverable shared library that exports exactly the names of its export list; everything
# else, including the lower layers linked into it, is local to it.
function(orv_shared_library target)
  cmake_parse_arguments(ARG "" "OUTPUT;EXPORTS" "SOURCES;DEPS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${ORV_WARNINGS})
  target_compile_definitions(${target} PRIVATE ORV_BUILDING_LIBRARY)
  # Exports defined below token/ or mngr/ come as OBJECT libraries (orv_<x>_exports) among the
  # DEPS: nothing inside references an export, so a static archive would leave them out.
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} PUBLIC orv_headers)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  if(WIN32)
    # The DLLs export by name and by the fixed ordinals of the list.
    set(def ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT}.def)
    orv_write_def_file(${ARG_EXPORTS} ${ARG_OUTPUT} ${def})
    target_sources(${target} PRIVATE ${def})
    # The list names the __stdcall functions without their @n decoration; the linker binds each
    # name to its decorated symbol.
    target_link_options(${target} PRIVATE "LINKER:--enable-stdcall-fixup" "LINKER:--no-undefined")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ARG_EXPORTS})
    set_target_properties(${target} PROPERTIES PREFIX "")
    orv_version_resource(${target} ${ARG_OUTPUT}.dll "${ORV_DESCRIPTION_${ARG_OUTPUT}}")
    # The import library the linker writes names the exports as the list does; programs built
    # against the headers reference name@n, which it then lacks.
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:${target}>
                               -DLIST=${ARG_EXPORTS} -DIMPLIB=$<TARGET_LINKER_FILE:${target}>
                               -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL}
                               -P ${PROJECT_SOURCE_DIR}/cmake/OrvImportLibrary.cmake
                       VERBATIM)
  else()
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT}.map)
    orv_write_version_script(${ARG_EXPORTS} ${map})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map} ${ARG_EXPORTS})
    target_link_options(${target} PRIVATE "LINKER:--version-script=${map}"
                        "LINKER:-z,now" "LINKER:-z,relro")
    # clang leaves its sanitizer and fuzzer-coverage runtimes to the program that loads the
    # library, so their symbols are undefined here.
    if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (ORV_SANITIZE OR ORV_BUILD_FUZZ)))
      target_link_options(${target} PRIVATE "LINKER:--no-undefined")
    endif()
  endif()
  # In the build tree as installed: the libraries side by side, each finding the reader driver
  # beside it. The installed run path is used in the build tree too: CMake's own build run path
  # would end in an empty entry, which the loader reads as the current directory.
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT}
                        VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                        LIBRARY_OUTPUT_DIRECTORY ${ORV_LIBRARY_DIR}
                        RUNTIME_OUTPUT_DIRECTORY ${ORV_PROGRAM_DIR}
                        BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
endfunction()

# The export list holds one "ordinal name" pair a line; '#' starts a comment.
function(orv_read_exports list_file out_var)
  file(STRINGS ${list_file} lines REGEX "^[0-9]+[ \t]+[A-Za-z_0-9]+")
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9]+[ \t]+([A-Za-z_0-9]+).*" "\\1" name "${line}")
    list(APPEND names ${name})
  endforeach()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

function(orv_write_def_file list_file library def_file)
  file(STRINGS ${list_file} lines REGEX "^[0-9]+[ \t]+[A-Za-z_0-9]+")
  # A name still pending has no function behind it yet: the linker would refuse to export it.
  file(STRINGS ${PROJECT_SOURCE_DIR}/exports/pending.txt pending REGEX "^[A-Za-z_]")
  set(text "LIBRARY ${library}\nEXPORTS\n")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^([0-9]+)[ \t]+([A-Za-z_0-9]+).*" "\\2" name "${line}")
    if(name IN_LIST pending)
      continue()
    endif()
    string(REGEX REPLACE "^([0-9]+)[ \t]+([A-Za-z_0-9]+).*" "    \\2 @\\1" entry "${line}")
    string(APPEND text "${entry}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${def_file} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file}
                                                                 ${PROJECT_SOURCE_DIR}/exports/pending.txt)
endfunction()

function(orv_write_version_script list_file map_file)
  orv_read_exports(${list_file} names)
  set(text "{\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND text "    ${name};\n")
  endforeach()
  string(APPEND text "  local:\n    *;\n};\n")
  file(CONFIGURE OUTPUT ${map_file} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
endfunction()

# orv_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...])
function(orv_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}"
                       ENVIRONMENT "ORV_CONFIG=${PROJECT_BINARY_DIR}/tests/no-such-orv.conf")
endfunction()
