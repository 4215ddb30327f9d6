# Runs an example and checks that it ends with status 0 and that its output matches EXPECTED.
#   cmake -DPROGRAM=... -DEXPECTED=<regular expression> -P example_test.cmake
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with ${status}:\n${out}${err}")
endif()
if(NOT out MATCHES "${EXPECTED}")
  message(FATAL_ERROR "${PROGRAM} printed:\n${out}\nexpected to match:\n${EXPECTED}")
endif()
