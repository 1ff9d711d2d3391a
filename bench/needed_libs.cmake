# Writes a linker response file naming, in order, the shared libraries a program needs
# (its DT_NEEDED entries), each kept even where nothing refers to it.
#   cmake -DREADELF=<readelf> -DPROGRAM=<file> -DOUT=<file.rsp> -P needed_libs.cmake
execute_process(COMMAND ${READELF} -dW ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PROGRAM}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" entries "${dynamic}")
set(text "-Wl,--no-as-needed\n")
foreach(e IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" name "${e}")
  string(APPEND text "-l:${name}\n")
endforeach()
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
