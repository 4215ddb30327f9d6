# Installs the built tree into a fresh prefix, then configures, builds and runs examples/consumer against
# that prefix only, once through find_package(qel) and once through qel.pc.
#   cmake -DBUILD_DIR=... -DCONFIG=... -DCONSUMER=... -DWORK=... -DLIBDIR=... -DCXX=... [-DFLAGS=...] -P
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(expected "^qel\\.problem\\.v1\\.sha256:[0-9a-f]+\nfeasibility numerical_pass, objective numerical_pass\nverified yes\n$")
# A feasible plan whose claimed objective is wrong is not verified: status 1.
function(expect_wrong_objective_refused program)
  execute_process(COMMAND ${program} 2 RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 1 OR NOT out MATCHES "feasibility numerical_pass, objective violation\nverified no\n$")
    message(FATAL_ERROR "${program} 2 (a wrong objective claim): status ${status}, printed:\n${out}${err}")
  endif()
endfunction()
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --config ${CONFIG} --prefix ${prefix})

# The qel command is installed with the library, and runs from the prefix.
run(${prefix}/bin/qel identity ${CONSUMER}/../double_integrator.json)
if(NOT out MATCHES "^qel\\.problem\\.v1\\.sha256:[0-9a-f]+\n$")
  message(FATAL_ERROR "installed qel identity printed:\n${out}")
endif()

separate_arguments(flags UNIX_COMMAND "${FLAGS}")
run(${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/build -DCMAKE_BUILD_TYPE=${CONFIG} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}" -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
# The package must come from the fresh prefix, not from the build tree or an older install.
file(STRINGS ${WORK}/build/CMakeCache.txt qel_dir REGEX "^qel_DIR:")
if(NOT qel_dir STREQUAL "qel_DIR:PATH=${prefix}/${LIBDIR}/cmake/qel")
  message(FATAL_ERROR "qel found elsewhere: ${qel_dir}")
endif()
run(${CMAKE_COMMAND} --build ${WORK}/build)
run(${WORK}/build/qel_consumer)
if(NOT out MATCHES "${expected}")
  message(FATAL_ERROR "find_package consumer printed:\n${out}")
endif()
expect_wrong_objective_refused(${WORK}/build/qel_consumer)

set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs qel)
separate_arguments(pkg_flags UNIX_COMMAND "${out}")
run(${CXX} -std=c++20 ${flags} ${CONSUMER}/main.cpp ${pkg_flags} -o ${WORK}/qel_consumer_pkg_config)
run(${WORK}/qel_consumer_pkg_config)
if(NOT out MATCHES "${expected}")
  message(FATAL_ERROR "pkg-config consumer printed:\n${out}")
endif()
expect_wrong_objective_refused(${WORK}/qel_consumer_pkg_config)
