# Fails when the committed frontend/bindings.json or src/lib/bindings.gen.ts differ from
# what the service table gives (run `ninja update_bindings` and commit the two files).
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${TOOL}" "${WORK}/bindings.json" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "corvanta-bindings failed (${rc})")
endif()
file(READ "${WORK}/bindings.json" want)
file(READ "${FRONTEND}/bindings.json" have)
if(NOT want STREQUAL have)
  message(FATAL_ERROR "frontend/bindings.json differs from the service table:\n--- table\n${want}--- committed\n${have}"
                      "Run `ninja update_bindings` in the build folder and commit frontend/bindings.json "
                      "and frontend/src/lib/bindings.gen.ts.")
endif()
if(NODE AND EXISTS "${GEN}")
  execute_process(COMMAND "${NODE}" "${GEN}" "${WORK}/bindings.json" "${WORK}/bindings.gen.ts"
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gen-bindings.mjs failed (${rc})")
  endif()
  file(READ "${WORK}/bindings.gen.ts" want_ts)
  file(READ "${FRONTEND}/src/lib/bindings.gen.ts" have_ts)
  if(NOT want_ts STREQUAL have_ts)
    message(FATAL_ERROR "frontend/src/lib/bindings.gen.ts differs from the module generated from the service "
                        "table. Run `ninja update_bindings` in the build folder and commit it.")
  endif()
endif()
message(STATUS "bindings match the service table")
