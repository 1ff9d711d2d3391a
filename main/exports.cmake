# Writes the linker's dynamic list for the program: the program's own functions that the
# window module calls (its undefined symbols in our namespace), so the executable exports
# those and nothing else of its own.
#   cmake -DNM=<nm> -DMODULE=<corvanta-window.so> -DOUT=<list> -P exports.cmake
execute_process(COMMAND ${NM} -D --undefined-only --format=just-symbols ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
set(text "{\n")
foreach(s IN LISTS symbols)
  if(s MATCHES "^_Z.*8corvanta")
    string(APPEND text "  ${s};\n")
  endif()
endforeach()
string(APPEND text "};\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
