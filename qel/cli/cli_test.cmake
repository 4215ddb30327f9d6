# Runs the built `qel` command on the example files and on broken inputs, and checks exit status, standard
# output and standard error exactly. Invoked by CTest with -DPROGRAM=<qel> -DSOURCE=<repository root>
# -DWORK=<scratch directory>. Files are copied into WORK and named relative to it, so that every message
# names them as a user would.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(GLOB examples ${SOURCE}/examples/*.json)
file(COPY ${examples} DESTINATION ${WORK})
set(expected_dir ${SOURCE}/qel/cli/testdata)

function(run_qel)
  execute_process(COMMAND ${PROGRAM} ${ARGN} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status "${status}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# expect_output(STATUS EXPECTED_FILE args...): the exact standard output and nothing on standard error.
function(expect_output expected_status expected_file)
  run_qel(${ARGN})
  file(READ ${expected_dir}/${expected_file} expected)
  if(NOT status EQUAL expected_status)
    message(SEND_ERROR "qel ${ARGN}: exit status ${status}, expected ${expected_status}; stderr: ${err}")
  elseif(NOT out STREQUAL expected)
    message(SEND_ERROR "qel ${ARGN}: standard output differs from ${expected_file}:\n${out}")
  elseif(NOT err STREQUAL "")
    message(SEND_ERROR "qel ${ARGN}: unexpected standard error: ${err}")
  endif()
endfunction()

# expect_failure(MESSAGE args...): exit status 2, nothing on standard output, exactly MESSAGE on standard
# error.
function(expect_failure message)
  run_qel(${ARGN})
  if(NOT status EQUAL 2)
    message(SEND_ERROR "qel ${ARGN}: exit status ${status}, expected 2")
  elseif(NOT out STREQUAL "")
    message(SEND_ERROR "qel ${ARGN}: unexpected standard output: ${out}")
  elseif(NOT err STREQUAL "${message}\n")
    message(SEND_ERROR "qel ${ARGN}: standard error was '${err}', expected '${message}'")
  endif()
endfunction()

# variant(NAME FROM TO): a copy of the example problem with one text replaced, as WORK/NAME.
function(variant name from to)
  file(READ ${WORK}/double_integrator.json text)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "variant ${name}: '${from}' is not in the example problem")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
  file(WRITE ${WORK}/${name} "${text}")
endfunction()

# expect_line(STATUS LINE args...): the exit status, the exact LINE among the lines of standard output, and
# nothing on standard error.
function(expect_line expected_status expected_line)
  run_qel(${ARGN})
  string(FIND "\n${out}" "\n${expected_line}\n" at)
  if(NOT status EQUAL expected_status OR at EQUAL -1 OR NOT err STREQUAL "")
    message(SEND_ERROR "qel ${ARGN}: status ${status}, no line '${expected_line}' in '${out}', error '${err}'")
  endif()
endfunction()

# The examples, as the README shows them: the verdict and the counts first, then only the unsatisfied
# residuals and the findings; --all-residuals lists every residual, --json holds all of them.
expect_output(0 identity.txt identity double_integrator.json)
expect_output(0 verify_plan_verified.txt verify double_integrator.json plan_verified.json)
expect_output(1 verify_plan_velocity_violation.txt verify double_integrator.json plan_velocity_violation.json)
expect_output(1 verify_plan_velocity_violation_all_residuals.txt
              verify double_integrator.json plan_velocity_violation.json --all-residuals)
expect_output(1 verify_plan_other_problem.txt verify double_integrator.json plan_other_problem.json)
expect_output(1 verify_plan_velocity_violation.json verify double_integrator.json plan_velocity_violation.json --json)
# The MPC with quadratic stage costs and the plan CVXOPT found for it: the total and its two parts.
expect_output(0 verify_plan_two_mass_spring_mpc.txt verify two_mass_spring_mpc.json plan_two_mass_spring_mpc.json)
expect_output(0 verify_plan_two_mass_spring_mpc.json
              verify two_mass_spring_mpc.json plan_two_mass_spring_mpc.json --json)
expect_output(0 check_plan_verified.txt
              check double_integrator.json plan_verified.json --stage 10 --inner inner_box.json)
expect_output(1 check_plan_velocity_violation.txt
              check double_integrator.json plan_velocity_violation.json --stage 6 --inner inner_box.json)

# State bounds given by their vertices: verification decides each V-polyhedron membership through the
# admitted LP method, and reports it unsupported without one.
variant(vertex_bounds.json
        "\"kind\": \"h_polyhedron\",\n        \"id\": \"state_bounds\",\n        \"dimension\": 2,\n        \"labels\": [\"position\", \"velocity\"],\n        \"inequality_matrix\": [[1, 0], [-1, 0], [0, 1], [0, -1]],\n        \"inequality_rhs\": [1.5, 1.5, 1, 1]"
        "\"kind\": \"v_polyhedron\", \"id\": \"state_bounds\", \"dimension\": 2, \"labels\": [\"position\", \"velocity\"], \"vertices\": [[1.5, 1], [1.5, -1], [-1.5, 1], [-1.5, -1]]")
function(expect_verdict expected_status expected_line)
  run_qel(verify vertex_bounds.json plan_verified.json ${ARGN})
  string(FIND "${out}" "${expected_line}" at)
  if(NOT status EQUAL expected_status OR at EQUAL -1 OR NOT err STREQUAL "")
    message(SEND_ERROR "qel verify vertex_bounds.json ${ARGN}: status ${status}, output '${out}', error '${err}'")
  endif()
endfunction()
expect_verdict(0 "verified     yes")
expect_verdict(1 "feasibility  unsupported" --no-lp)

# The library's two limits: reaching either stops verification with resource_limit.
expect_verdict(1 "  unsupported verification: membership query count limit reached" --membership-query-limit 3)
expect_verdict(0 "verified     yes" --membership-query-limit 84)
expect_line(1 "  unsupported verification: residual count limit reached"
            verify double_integrator.json plan_verified.json --residual-limit 5)
expect_line(1 "residuals    5 checked, 0 unsatisfied" verify double_integrator.json plan_verified.json --residual-limit 5)
expect_line(0 "verified     yes" verify double_integrator.json plan_verified.json --residual-limit 167)

# The check says which rule refused an inner set, beside its own finding.
file(READ ${WORK}/inner_box.json text)
string(REPLACE "\"position\"" "\"pos\"" text "${text}")
file(WRITE ${WORK}/inner_other_labels.json "${text}")
set(not_admitted "  unsupported reachable_plan.approximation: requested inner set was not independently admitted")
expect_line(1 "${not_admitted}" check double_integrator.json plan_verified.json --stage 10 --inner inner_other_labels.json)
expect_line(1 "  invalid check.inner.labels: the inner set's labels (pos, velocity) differ from the stage set's (position, velocity); they must be equal, in the same order"
            check double_integrator.json plan_verified.json --stage 10 --inner inner_other_labels.json)
expect_line(1 "  unsupported approximation.budget: Native output exceeds the requested primitive budget, or output size is unavailable."
            check double_integrator.json plan_verified.json --stage 10 --inner inner_box.json --budget 0)

# Version and help.
foreach(flag IN ITEMS --version -V)
  run_qel(${flag})
  if(NOT status EQUAL 0 OR NOT out STREQUAL "qel ${VERSION}\n" OR NOT err STREQUAL "")
    message(SEND_ERROR "qel ${flag}: status ${status}, output '${out}', error '${err}'")
  endif()
endforeach()
foreach(command IN ITEMS "" identity verify check)
  run_qel(${command} --help)
  set(help "${out}")
  run_qel(help ${command})
  if(NOT status EQUAL 0 OR NOT out STREQUAL help OR NOT err STREQUAL "")
    message(SEND_ERROR "qel help ${command}: status ${status}, output '${out}', not the --help text '${help}'")
  endif()
  string(FIND "${help}" "Exit status: 0 the plan verifies" at)
  if(at EQUAL -1)
    message(SEND_ERROR "qel ${command} --help names no exit status: '${help}'")
  endif()
endforeach()
set(subcommands "the subcommands are identity, verify, check and help")
expect_failure("unknown subcommand 'verfy'; ${subcommands}\nRun with --help for more information."
               verfy double_integrator.json plan_verified.json)
string(ASCII 27 escape)
expect_failure("unknown subcommand 'x\\x1b'; ${subcommands}\nRun with --help for more information." help "x${escape}")

# Validated verification: members proven by their re-checked witnesses; with a vertex hull too narrow for
# the plan's velocities, the states outside it refuted by exact Farkas certificates, which the numerical
# check leaves unsupported.
expect_verdict(0 "validated    numerical_pass (1 decided exactly, 0 where rounding disagreed)" --validated)
file(READ ${WORK}/vertex_bounds.json text)
string(REPLACE "[[1.5, 1], [1.5, -1], [-1.5, 1], [-1.5, -1]]" "[[1.5, 0.25], [1.5, -0.25], [-1.5, 0.25], [-1.5, -0.25]]"
       text "${text}")
file(WRITE ${WORK}/narrow_vertex_bounds.json "${text}")
expect_failure("qel verify: --validated checks one PLAN, without --plans or --certify\nRun with --help for more information."
               verify vertex_bounds.json --plans plan_verified.json --validated)
foreach(mode IN ITEMS validated numerical)
  set(flags)
  set(expected "feasibility  unsupported")
  if(mode STREQUAL "validated")
    set(flags --validated)
    set(expected "refuted states[2]: exact Farkas certificate proves the point outside the set")
  endif()
  run_qel(verify narrow_vertex_bounds.json plan_verified.json ${flags})
  string(FIND "${out}" "${expected}" at)
  if(NOT status EQUAL 1 OR at EQUAL -1)
    message(SEND_ERROR "qel verify narrow_vertex_bounds.json ${flags}: status ${status}, output '${out}'")
  endif()
endforeach()

# Help for the command and each subcommand, on standard output with status 0.
foreach(command IN ITEMS "" identity verify check)
  run_qel(${command} --help)
  if(command STREQUAL "")
    set(usage "Usage: qel [OPTIONS] SUBCOMMAND")
  else()
    set(usage "Usage: qel ${command} [OPTIONS]")
  endif()
  string(FIND "${out}" "${usage}" at)
  if(NOT status EQUAL 0 OR at EQUAL -1 OR NOT err STREQUAL "")
    message(SEND_ERROR "qel ${command} --help: status ${status}, output '${out}', error '${err}'")
  endif()
endforeach()

# Bad usage.
expect_failure("A subcommand is required\nRun with --help for more information.")
expect_failure("The following argument was not expected: extra.json\nRun with --help for more information."
               identity double_integrator.json extra.json)
expect_failure("--stage is required\nRun with --help for more information."
               check double_integrator.json plan_verified.json --inner inner_box.json)
expect_failure("Could not convert: --absolute-tolerance = tiny\nRun with --help for more information."
               verify double_integrator.json plan_verified.json --absolute-tolerance tiny)
# Counts are whole numbers 0 … 2^64 − 1: a sign or a malformed count is a usage error, never wrapped.
set(count_range "an integer from 0 to 18446744073709551615")
expect_failure("--deadline-ms: expected ${count_range}, found '-1'\nRun with --help for more information."
               verify double_integrator.json plan_verified.json --deadline-ms -1)
expect_failure("--deadline-ms: expected ${count_range}, found '18446744073709551616'\nRun with --help for more information."
               verify double_integrator.json plan_verified.json --deadline-ms 18446744073709551616)
expect_failure("--deadline-ms: expected ${count_range}, found '10ms'\nRun with --help for more information."
               verify double_integrator.json plan_verified.json --deadline-ms 10ms)
expect_failure("Could not convert: --deadline-ms = soon\nRun with --help for more information."
               verify double_integrator.json plan_verified.json --deadline-ms soon)
expect_failure("--stage: expected ${count_range}, found '-1'\nRun with --help for more information."
               check double_integrator.json plan_verified.json --stage -1 --inner inner_box.json)
expect_failure("--budget: expected ${count_range}, found '+3'\nRun with --help for more information."
               check double_integrator.json plan_verified.json --stage 10 --budget +3 --inner inner_box.json)
# Tolerances are finite numbers, at least 0; anything else is a usage error before any file is read.
foreach(tolerance IN ITEMS -1 nan 1e400 inf -inf 1e-400 0x1p0 1e-9x)
  expect_failure("--absolute-tolerance: expected a finite number, at least 0, found '${tolerance}'\nRun with --help for more information."
                 verify missing.json missing.json --absolute-tolerance ${tolerance})
endforeach()
expect_failure("--relative-tolerance: expected a finite number, at least 0, found 'inf'\nRun with --help for more information."
               check missing.json missing.json --stage 1 --inner missing.json --relative-tolerance inf)
# A deadline past the clock's range is no deadline: the plan verifies.
expect_output(0 verify_plan_verified.txt
              verify double_integrator.json plan_verified.json --deadline-ms 18446744073709551615)
expect_output(0 verify_plan_verified.txt verify double_integrator.json plan_verified.json --deadline-ms 9300000000000)
expect_failure("--stage 21: the problem has state stages 0..20"
               check double_integrator.json plan_verified.json --stage 21 --inner inner_box.json)

# Files that cannot be read.
expect_failure("missing.json: cannot open file: No such file or directory" identity missing.json)
file(MAKE_DIRECTORY ${WORK}/folder.json)
expect_failure("folder.json: is a directory, not a file" identity folder.json)
file(WRITE ${WORK}/empty.json "")
expect_failure("empty.json:1:1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"
               identity empty.json)
file(READ ${WORK}/double_integrator.json text LIMIT 400)
file(WRITE ${WORK}/truncated.json "${text}")
expect_failure("truncated.json:12:1: syntax error while parsing array - unexpected end of input; expected ']'"
               identity truncated.json)
string(REPEAT "[" 1000000 nested)
file(WRITE ${WORK}/nested.json "${nested}")
expect_failure("nested.json:1:65: nesting deeper than 64 levels" identity nested.json)

# Documents that are well-formed JSON but not a problem.
variant(wrong_type.json "\"inequality_rhs\": [1.5, 1.5, 1, 1]" "\"inequality_rhs\": [1.5, 1.5, \"one\", 1]")
expect_failure("wrong_type.json: /states/0/set/inequality_rhs/2: expected a number" identity wrong_type.json)
variant(unknown_member.json "\"time_domain\": \"discrete\"," "\"time_domain\": \"discrete\", \"sampling\": 0.1,")
expect_failure("unknown_member.json: /model/sampling: unknown member" identity unknown_member.json)
variant(missing_member.json "\"initial\": {\"known\": [1, 0]}," "")
expect_failure("missing_member.json: /initial: missing member" identity missing_member.json)
variant(short_row.json "\"a\": [[1.0, 0.1], [0.0, 1.0]]" "\"a\": [[1.0, 0.1], [0.0]]")
expect_failure("short_row.json: /model/dynamics/constant/a/1: expected 2 elements, found 1" identity short_row.json)
variant(hex_overflow.json "\"state_times\": [0.0," "\"state_times\": [\"0x1p2000\",")
expect_failure("hex_overflow.json: /state_times/0: number is out of the binary64 range" identity hex_overflow.json)
variant(decimal_overflow.json "\"state_times\": [0.0," "\"state_times\": [-1e999,")
expect_failure("decimal_overflow.json:11:24: number overflow parsing '-1e999'" identity decimal_overflow.json)
variant(refused.json "\"initial\": {\"known\": [1, 0]}" "\"initial\": {\"known\": [1, 0, 0]}")
expect_failure("refused.json: problem refused: invalid problem.initial.dimension: Point dimension must match the model port."
               identity refused.json)

# A plan that is not a plan.
file(READ ${WORK}/plan_verified.json text)
string(REPLACE "\"objective\"" "\"objectiv\"" text "${text}")
file(WRITE ${WORK}/misspelt_plan.json "${text}")
expect_failure("misspelt_plan.json: /objectiv: unknown member" verify double_integrator.json misspelt_plan.json)
expect_failure("double_integrator.json: /format: expected \"qel.plan/1\""
               verify double_integrator.json double_integrator.json)
file(WRITE ${WORK}/duplicate_plan.json
     "{\"format\": \"qel.plan/1\", \"states\": [[0]], \"controls\": [],\n \"objective\": 5, \"objective\": 0}")
expect_failure("duplicate_plan.json:2:18: /objective: duplicate member" verify double_integrator.json duplicate_plan.json)

# Text from a file or the command line is escaped: a message stays one line and sends no control sequence.
file(WRITE ${WORK}/hostile_member.json
     "{\"format\": \"qel.plan/1\", \"states\": [[1]], \"controls\": [], \"objective\": 0, \"x\\nverified     yes\\u001b[2J\": 1}")
expect_failure("hostile_member.json: /x\\nverified     yes\\x1b[2J: unknown member"
               verify double_integrator.json hostile_member.json)
expect_failure("The following argument was not expected: a\\nb\nRun with --help for more information."
               identity double_integrator.json "a\nb")

# Files from standard input ("-", at most once), /dev/stdin and pipes: the output of a program is read as the
# file it writes.
function(expect_piped expected_status expected_file input)
  execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${input} COMMAND ${PROGRAM} ${ARGN} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ ${expected_dir}/${expected_file} expected)
  if(NOT status EQUAL expected_status OR NOT out STREQUAL expected OR NOT err STREQUAL "")
    message(SEND_ERROR "${input} | qel ${ARGN}: status ${status}, standard error '${err}', output:\n${out}")
  endif()
endfunction()
expect_piped(0 verify_plan_verified.txt plan_verified.json verify double_integrator.json -)
expect_piped(0 verify_plan_verified.txt plan_verified.json verify double_integrator.json /dev/stdin)
expect_piped(0 verify_plan_verified.txt double_integrator.json verify - plan_verified.json)
expect_piped(0 check_plan_verified.txt inner_box.json
             check double_integrator.json plan_verified.json --stage 10 --inner -)
expect_failure("qel: standard input (-) can be only one of the files\nRun with --help for more information."
               verify - -)
execute_process(COMMAND ${PROGRAM} identity - INPUT_FILE ${WORK}/truncated.json WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT err STREQUAL
   "<stdin>:12:1: syntax error while parsing array - unexpected end of input; expected ']'\n")
  message(SEND_ERROR "qel identity - < truncated.json: status ${status}, standard error '${err}'")
endif()

# An answer that cannot be written is a failure, not a verdict.
execute_process(COMMAND ${PROGRAM} verify double_integrator.json plan_verified.json WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE status OUTPUT_FILE /dev/full ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT err STREQUAL "qel: the output could not be written\n")
  message(SEND_ERROR "qel verify > /dev/full: status ${status}, standard error '${err}'")
endif()

# --certify: the same report, then the proven bound; the plan file's multipliers are used and checked.
expect_output(0 verify_plan_verified_certify.txt verify double_integrator.json plan_verified.json --certify)
file(READ ${WORK}/plan_verified.json plan_text)
string(REGEX REPLACE "}[ \n]*$" ", \"multipliers\": {\"equality\": [0], \"inequality\": []}}" plan_text "${plan_text}")
file(WRITE ${WORK}/plan_short_multipliers.json "${plan_text}")
function(expect_certification expected_status expected_text)
  run_qel(verify double_integrator.json ${ARGN})
  string(FIND "${out}" "${expected_text}" at)
  if(NOT status EQUAL expected_status OR at EQUAL -1 OR NOT err STREQUAL "")
    message(SEND_ERROR "qel verify double_integrator.json ${ARGN}: status ${status}, output '${out}', error '${err}'")
  endif()
endfunction()
expect_certification(0 "  optimality   invalid_input\n  lower_bound  none\n  gap          none\n  plan_cost    none\n  multipliers  none\n  invalid multipliers.equality: wrong shape or nonfinite value\n"
                     plan_short_multipliers.json --certify)
expect_certification(0 ",\"diagnostics\":[],\"certification\":{\"optimality\":\"unsupported\",\"lower_bound\":-0.1440465199429616,"
                     plan_verified.json --certify --json)
expect_certification(0 "  optimality   numerical_pass\n" plan_verified.json --certify --optimality-absolute-tolerance 0.2)
# The MPC example's plan (quadratic stage and terminal costs) is proven optimal from GLPK's multipliers of
# the program linearised at it.
run_qel(verify two_mass_spring_mpc.json plan_two_mass_spring_mpc.json --certify)
string(FIND "${out}" "certification\n  optimality   numerical_pass\n" at)
if(NOT status EQUAL 0 OR at EQUAL -1)
  message(SEND_ERROR "qel verify two_mass_spring_mpc.json --certify: status ${status}, output '${out}'")
endif()
