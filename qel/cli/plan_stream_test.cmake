# Runs `qel verify PROBLEM --plans FILE` on JSON Lines made of the example plans, a malformed line, a blank line
# and a line that is not a plan: each report line must be exactly what `qel verify --json` prints for that plan
# alone, bad lines are reported by line number without stopping the others, the order is the input's for any
# number of threads, and standard input reads as a file does. Invoked by CTest with -DPROGRAM=<qel>
# -DSOURCE=<repository root> -DWORK=<scratch directory>.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(GLOB examples ${SOURCE}/examples/*.json)
file(COPY ${examples} DESTINATION ${WORK})

function(run_qel)
  cmake_parse_arguments(ARG "" "INPUT" "" ${ARGN})
  set(input)
  if(ARG_INPUT)
    set(input INPUT_FILE ${WORK}/${ARG_INPUT})
  endif()
  execute_process(COMMAND ${PROGRAM} ${ARG_UNPARSED_ARGUMENTS} WORKING_DIRECTORY ${WORK} ${input}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status "${status}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# One line of each plan file, and the report `qel verify --json` prints for it.
foreach(plan plan_verified plan_velocity_violation plan_other_problem)
  file(READ ${WORK}/${plan}.json text)
  string(REPLACE "\n" " " text "${text}")
  set(line_${plan} "${text}")
  run_qel(verify double_integrator.json ${plan}.json --json)
  set(report_${plan} "${out}")
endforeach()

set(broken "{\"format\": \"qel.plan/1\", \"states\": [[1")
set(not_a_plan "{\"format\": \"qel.plan/1\", \"states\": \"x\"}")
file(WRITE ${WORK}/plans.jsonl
     "${line_plan_verified}\n${broken}\n${line_plan_velocity_violation}\n  \n${line_plan_other_problem}\n${not_a_plan}\n")
set(expected "${report_plan_verified}{\"line\":2,\"error\":\"plans.jsonl:2:39: syntax error while parsing array - unexpected end of input; expected ']'\"}\n${report_plan_velocity_violation}${report_plan_other_problem}{\"line\":6,\"error\":\"plans.jsonl:6: /states: expected an array\"}\n")

foreach(jobs 1 4)
  run_qel(verify double_integrator.json --plans plans.jsonl -j ${jobs})
  if(NOT status EQUAL 2 OR NOT out STREQUAL expected OR NOT err STREQUAL "")
    message(SEND_ERROR "--plans -j ${jobs}: status ${status}, stderr '${err}', output:\n${out}\nexpected:\n${expected}")
  endif()
endforeach()

# Standard input, the bad lines left out: the status says a plan did not verify; a stream of verified plans
# alone verifies.
file(WRITE ${WORK}/good.jsonl "${line_plan_verified}\n${line_plan_velocity_violation}\n${line_plan_verified}")
run_qel(verify double_integrator.json --plans - -j 3 INPUT good.jsonl)
if(NOT status EQUAL 1 OR NOT out STREQUAL "${report_plan_verified}${report_plan_velocity_violation}${report_plan_verified}")
  message(SEND_ERROR "--plans - from standard input: status ${status}, output:\n${out}")
endif()
file(WRITE ${WORK}/verified.jsonl "${line_plan_verified}\n\n${line_plan_verified}\n")
run_qel(verify double_integrator.json --plans verified.jsonl)
if(NOT status EQUAL 0 OR NOT out STREQUAL "${report_plan_verified}${report_plan_verified}")
  message(SEND_ERROR "--plans of verified plans: status ${status}, output:\n${out}")
endif()

# A plan and --plans together, a missing stream and no threads are bad usage.
foreach(case "plan_verified.json;--plans;plans.jsonl" "--plans;missing.jsonl" "--plans;plans.jsonl;-j;0")
  run_qel(verify double_integrator.json ${case})
  if(NOT status EQUAL 2 OR NOT out STREQUAL "" OR err STREQUAL "")
    message(SEND_ERROR "qel verify ${case}: status ${status}, stdout '${out}', stderr '${err}'")
  endif()
endforeach()
