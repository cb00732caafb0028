# cmake -DDLL=... -DLIST=... -DIMPLIB=... -DNM=... -DDLLTOOL=... -P OrvImportLibrary.cmake
# Rewrites a DLL's import library so that callers compiled against the headers, which name the
# __stdcall functions name@n, import the DLL's undecorated exports: the @n of each export comes
# from the DLL's own symbol table, and dlltool --kill-at drops it from the imported name.
execute_process(COMMAND ${NM} ${DLL} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${DLL} failed")
endif()
get_filename_component(dll_name ${DLL} NAME)
file(STRINGS ${LIST} lines REGEX "^[0-9]+[ \t]+[A-Za-z_0-9]+")
set(text "LIBRARY \"${dll_name}\"\nEXPORTS\n")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^([0-9]+)[ \t]+([A-Za-z_0-9]+).*" "\\1;\\2" entry "${line}")
  list(GET entry 0 ordinal)
  list(GET entry 1 name)
  if(symbols MATCHES " T _${name}(@[0-9]+)\n")
    string(APPEND text "    ${name}${CMAKE_MATCH_1} @${ordinal}\n")
  else()
    string(APPEND text "    ${name} @${ordinal}\n")
  endif()
endforeach()
file(WRITE ${IMPLIB}.def "${text}")
execute_process(COMMAND ${DLLTOOL} --kill-at -d ${IMPLIB}.def -D ${dll_name} -l ${IMPLIB}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} could not write ${IMPLIB}")
endif()
