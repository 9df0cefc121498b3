# One example edit, run by the example_edit_* tests: the edit must succeed and
# its written file must read back showing the change.
# Run with -D KM=<kestrelmod> -D MODEL=<in.Z> -D REQUEST=<json> -D OUT=<out.Z>
#          -D CHECK=<inspect|validate> -D EXPECT=<regex on the written file's report>
#          [-D BASELINE=<json whose written file must differ from OUT>]
function(run_edit request out)
  file(REMOVE ${out})
  execute_process(COMMAND ${KM} edit ${MODEL} ${out} INPUT_FILE ${request}
    RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  if(NOT rc EQUAL 0 OR NOT stderr STREQUAL "" OR NOT stdout MATCHES "^{\"status\": \"ok\", ")
    message(FATAL_ERROR "edit with ${request} failed (exit ${rc}):\n${stdout}${stderr}")
  endif()
  if(NOT EXISTS ${out})
    message(FATAL_ERROR "edit with ${request} reported success but wrote no ${out}")
  endif()
endfunction()

run_edit(${REQUEST} ${OUT})
execute_process(COMMAND ${KM} ${CHECK} ${OUT}
  RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
if(NOT rc EQUAL 0 OR NOT stderr STREQUAL "")
  message(FATAL_ERROR "${CHECK} of the written file failed (exit ${rc}):\n${stderr}")
endif()
if(NOT stdout MATCHES "${EXPECT}")
  message(FATAL_ERROR "${CHECK} of the written file does not match '${EXPECT}':\n${stdout}")
endif()
if(DEFINED BASELINE)
  run_edit(${BASELINE} ${OUT}.baseline)
  file(SHA256 ${OUT} edited)
  file(SHA256 ${OUT}.baseline unchanged)
  if(edited STREQUAL unchanged)
    message(FATAL_ERROR "${REQUEST} wrote the same file as ${BASELINE}: the edit changed nothing")
  endif()
endif()
