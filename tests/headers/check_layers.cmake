# Every include of the product's sources points down the layers: a folder includes headers of
# its own folder and of folders on lower floors only, never of its own floor or above. A new
# arrow upwards (or sideways) fails here with the file and the include that make it.
# -DSRC=<source tree>
set(floors
    "orv:0"              # include/orv, the public C headers
    "base:0"             # header-only vocabulary: wiped byte buffers, OpenSSL ownership
    "frame:1"            # statuses, handles, traces, settings, the operating system
    "swcrypto:2" "link:2" "vcard:2"
    "cardcmd:3" "reader:3"
    "device:4"
    "token:5"
    "mngr:6"             # shares the serial-number packing of token/
    "pkcs11:7" "tools:7" # on the public interface (and, for orvtool's vcard commands, the card)
    "provider:7"         # the OpenSSL provider, on the public interface too
)
foreach(entry IN LISTS floors)
  string(REPLACE ":" ";" pair "${entry}")
  list(GET pair 0 folder)
  list(GET pair 1 floor)
  set(floor_${folder} ${floor})
endforeach()
set(bad)
set(seen 0)
foreach(entry IN LISTS floors)
  string(REPLACE ":" ";" pair "${entry}")
  list(GET pair 0 folder)
  set(dir "${SRC}/${folder}")
  if(folder STREQUAL "orv")
    set(dir "${SRC}/include/orv")
  endif()
  file(GLOB_RECURSE sources "${dir}/*.h" "${dir}/*.cpp" "${dir}/*.c")
  foreach(file IN LISTS sources)
    math(EXPR seen "${seen} + 1")
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z0-9_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z0-9_]+)/.*" "\\1" target "${line}")
      if(target STREQUAL folder OR NOT DEFINED floor_${target})
        continue()
      endif()
      if(NOT floor_${target} LESS floor_${folder})
        file(RELATIVE_PATH rel "${SRC}" "${file}")
        string(STRIP "${line}" line)
        list(APPEND bad "${rel} (${folder}, floor ${floor_${folder}}): ${line} (floor ${floor_${target}})")
      endif()
    endforeach()
  endforeach()
endforeach()
if(seen EQUAL 0)
  message(FATAL_ERROR "no source found under ${SRC}")
endif()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "includes that do not point down the layers:\n  ${text}")
endif()
message(STATUS "${seen} sources, every include points down")
