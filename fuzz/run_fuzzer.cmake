# Runs a libFuzzer binary for the test fuzz.<unit> on a fresh copy of the seeds, so that a run
# never writes into the source tree and each one starts from the same corpus:
#   cmake -DFUZZER=<binary> -DSEEDS=<dir> -DRUN_DIR=<dir> -DSECONDS=<s> [-DDICT=<file>]
#         -P run_fuzzer.cmake
# An input that crashes or breaks a property is kept in RUN_DIR/artifacts/ and fails the test.

foreach(var FUZZER SEEDS RUN_DIR SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzzer.cmake: ${var} is not set")
  endif()
endforeach()

# The fuzzer runs in RUN_DIR, so a relative path must not be taken from there.
file(REAL_PATH ${FUZZER} FUZZER)

file(REMOVE_RECURSE ${RUN_DIR}/corpus)
file(MAKE_DIRECTORY ${RUN_DIR}/corpus ${RUN_DIR}/artifacts)
file(GLOB seeds ${SEEDS}/*)
file(COPY ${seeds} DESTINATION ${RUN_DIR}/corpus)

set(options -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
  -artifact_prefix=${RUN_DIR}/artifacts/)
if(DICT)
  list(APPEND options -dict=${DICT})
endif()

execute_process(
  COMMAND ${FUZZER} ${options} ${RUN_DIR}/corpus
  WORKING_DIRECTORY ${RUN_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the input is in ${RUN_DIR}/artifacts/")
endif()
