# Runs qv-probe once and checks its exit status, and optionally its standard output against a file and
# its standard error against a regular expression.
# -DPROBE=path -DEMULATOR=command-or-empty -DARGS=list -DEXPECT_STATUS=n [-DINPUT_FILE=path]
# [-DEXPECT_STDOUT_FILE=path] [-DEXPECT_STDERR=regex]
if(DEFINED INPUT_FILE)
  set(input INPUT_FILE "${INPUT_FILE}")
endif()
execute_process(COMMAND ${EMULATOR} ${PROBE} ${ARGS} ${input} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT status EQUAL EXPECT_STATUS)
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECT_STATUS}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(DEFINED EXPECT_STDOUT_FILE)
  file(READ "${EXPECT_STDOUT_FILE}" expected)
  if(NOT out STREQUAL expected)
    message(FATAL_ERROR "stdout differs from ${EXPECT_STDOUT_FILE}:\n${out}")
  endif()
endif()
if(DEFINED EXPECT_STDERR AND NOT err MATCHES "${EXPECT_STDERR}")
  message(FATAL_ERROR "stderr does not match ${EXPECT_STDERR}:\n${err}")
endif()
