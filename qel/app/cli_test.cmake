# Runs the built report program with bad command lines and checks the exact message on standard error,
# exit status 1 and nothing on standard output. Invoked by CTest with -DPROGRAM=<path of the program>.
function(expect_failure message)
  if(ARGV1 STREQUAL "empty")
    # A list cannot carry an empty element through ARGN: the empty first count is spelled out here.
    execute_process(COMMAND ${PROGRAM} "" 1 1
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  else()
    execute_process(COMMAND ${PROGRAM} ${ARGN}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  endif()
  if(NOT status EQUAL 1)
    message(FATAL_ERROR "arguments [${ARGN}]: exit status ${status}, expected 1")
  endif()
  if(NOT out STREQUAL "")
    message(FATAL_ERROR "arguments [${ARGN}]: unexpected standard output: ${out}")
  endif()
  if(NOT err STREQUAL "${message}\n")
    message(FATAL_ERROR "arguments [${ARGN}]: standard error was '${err}', expected '${message}'")
  endif()
endfunction()

set(usage "usage: qel_app01_plan_report BATCH WARMUPS REPETITIONS")
expect_failure("${usage}")
expect_failure("${usage}" 1 1)
expect_failure("${usage}" 1 1 1 1)
expect_failure("count outside 1..1000000" 0 1 1)
expect_failure("count outside 1..1000000" 1 1000001 1)
expect_failure("stoull argument out of range" 1 1 99999999999999999999)
expect_failure("positive decimal count required" empty)
expect_failure("positive decimal count required" +1 1 1)
expect_failure("positive decimal count required" 1 -1 1)
expect_failure("positive decimal count required" 1 " 1" 1)
expect_failure("positive decimal count required" 1 1 1x)
# The first bad argument is the one reported.
expect_failure("count outside 1..1000000" 0 x 99999999999999999999)
expect_failure("positive decimal count required" 1 x 0)
