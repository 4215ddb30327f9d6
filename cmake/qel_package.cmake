# The installed package: every subsystem library as qel::<subsystem>, qel::qel for all of them, their
# headers under include/qel/<subsystem>/, qelConfig.cmake / qelConfigVersion.cmake and qel.pc.
#
# qel_find_package() finds a package an installed library links and records how a consumer finds it again;
# qel_install_subsystem() is called by qel_subsystem() for each library; qel_install_package() runs once,
# at the end of the directory that includes this file (after its last subsystem, wherever that is declared),
# and writes the package files from what the two recorded.

include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

set(QEL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel)
# The installed headers of each subsystem: its interface, and nothing else. A header that only the library
# itself includes (the engines behind the interface, the verification machinery, the readers' JSON helpers)
# lives in the subsystem's internal/ folder, which is not installed, and the headers that serve only the
# tests (GoogleMock matchers, test fixtures, the certification tests' exact oracle) are left off the lists.
# scripts/check_libcxx.sh compiles each installed header alone, so an installed header that includes an
# uninstalled one fails there.
set(QEL_PUBLIC_HEADERS_app count.h event_stream.h fixtures.h literal_provider.h observation_token.h
    report_program.h)
set(QEL_PUBLIC_HEADERS_approximation approximation.h inclusion_evidence.h relation.h supplied_inner_set.h)
set(QEL_PUBLIC_HEADERS_certify certify.h lower_bound.h program.h)
set(QEL_PUBLIC_HEADERS_cli certification_output.h command.h options.h plan_stream.h text_report.h)
set(QEL_PUBLIC_HEADERS_core built.h diagnostic.h escape.h exclusive_workspace.h interval.h overloaded.h result.h
    run_control.h status.h stop_token.h text.h vector_sequence.h)
set(QEL_PUBLIC_HEADERS_evidence arithmetic_failure.h assurance.h claim_support.h geometry_evidence.h text_list.h)
set(QEL_PUBLIC_HEADERS_io input_error.h json_document.h json_tree.h plan_file.h problem_file.h report_json.h)
set(QEL_PUBLIC_HEADERS_lp farkas_certificate.h linear_program.h lp_result.h)
set(QEL_PUBLIC_HEADERS_model system_model.h)
set(QEL_PUBLIC_HEADERS_numeric binary64.h matrix.h row_sign.h row_sign_result.h rows_verdict.h)
set(QEL_PUBLIC_HEADERS_optimization exact_semidefinite.h objective.h stage_cost.h)
set(QEL_PUBLIC_HEADERS_plan reachable_plan.h stage_membership.h)
set(QEL_PUBLIC_HEADERS_problem canonical_size.h components.h identity.h one_state_problem.h problem_definition.h
    publication.h stage_domain.h)
set(QEL_PUBLIC_HEADERS_registry failure.h lp_query_runner.h offer.h ports.h registry.h workspace.h)
set(QEL_PUBLIC_HEADERS_sets native_set.h)
set(QEL_PUBLIC_HEADERS_solvers default_lp_method.h)
set(QEL_PUBLIC_HEADERS_verification batch.h exact_residual.h field_text.h trajectory.h trajectory_claims.h
    trajectory_report.h trajectory_witness.h)
# A top-level header of a subsystem that is neither listed above nor a test header is reported at configure
# time: it was added without deciding whether it is interface (installed) or the library's own (internal/).
set(QEL_UNINSTALLED_HEADER_REGEX "(_test_support|_matchers|/certify/exact_oracle)\\.h$")
list(PREPEND CMAKE_MODULE_PATH ${QEL_CMAKE_DIR})

# qel_find_package(<package> [<find_package arguments>...] [PKG_CONFIG <module>...]
#                  [PKG_CONFIG_LIBS <flag>...])
# find_package(<package> <arguments> REQUIRED) for the build, and the same arguments to find_dependency in
# the installed qelConfig.cmake; the pkg-config modules, if any, go to the Requires line of qel.pc, and the
# link flags of a library that has no pkg-config module to its Libs line.
# A macro, so that the package's result variables are seen where it is called.
macro(qel_find_package package)
  cmake_parse_arguments(_qel_find "" "" "PKG_CONFIG;PKG_CONFIG_LIBS" ${ARGN})
  find_package(${package} ${_qel_find_UNPARSED_ARGUMENTS} REQUIRED)
  list(JOIN _qel_find_UNPARSED_ARGUMENTS " " _qel_find_arguments)
  string(STRIP "${package} ${_qel_find_arguments}" _qel_find_arguments)
  set_property(GLOBAL APPEND PROPERTY QEL_FIND_DEPENDENCIES "find_dependency(${_qel_find_arguments})")
  set_property(GLOBAL APPEND PROPERTY QEL_PKG_CONFIG_REQUIRES ${_qel_find_PKG_CONFIG})
  set_property(GLOBAL APPEND PROPERTY QEL_PKG_CONFIG_LIBS ${_qel_find_PKG_CONFIG_LIBS})
endmacro()

# Installs the library qel_<name> as qel::<name> and its headers, and names it qel::<name> in the build too,
# so that the examples link the same names in the build and against an installed tree.
function(qel_install_subsystem name)
  set(dir ${PROJECT_SOURCE_DIR}/qel/${name})
  set(headers)
  foreach(header IN LISTS QEL_PUBLIC_HEADERS_${name})
    list(APPEND headers ${dir}/${header})
  endforeach()
  file(GLOB present CONFIGURE_DEPENDS ${dir}/*.h)
  foreach(header IN LISTS present)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/qel ${header})
    if(NOT header IN_LIST headers AND NOT header MATCHES "${QEL_UNINSTALLED_HEADER_REGEX}")
      message(WARNING "qel/${relative} is neither listed as installed nor kept in internal/")
    endif()
  endforeach()
  set_target_properties(qel_${name} PROPERTIES EXPORT_NAME ${name})
  # The headers are C++20: a consumer compiles at least that.
  get_target_property(type qel_${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_compile_features(qel_${name} INTERFACE cxx_std_20)
  else()
    target_compile_features(qel_${name} PUBLIC cxx_std_20)
  endif()
  add_library(qel::${name} ALIAS qel_${name})
  install(TARGETS qel_${name} EXPORT qelTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel/${name})
endfunction()

function(qel_install_package)
  get_property(subsystems GLOBAL PROPERTY QEL_SUBSYSTEM_TARGETS)
  get_property(dependencies GLOBAL PROPERTY QEL_FIND_DEPENDENCIES)
  get_property(pkg_config_requires GLOBAL PROPERTY QEL_PKG_CONFIG_REQUIRES)

  add_library(qel_qel INTERFACE)
  target_link_libraries(qel_qel INTERFACE ${subsystems})
  set_target_properties(qel_qel PROPERTIES EXPORT_NAME qel)
  add_library(qel::qel ALIAS qel_qel)
  install(TARGETS qel_qel EXPORT qelTargets)

  install(EXPORT qelTargets NAMESPACE qel:: DESTINATION ${QEL_INSTALL_CMAKEDIR})
  list(JOIN dependencies "\n" QEL_FIND_DEPENDENCIES)
  configure_package_config_file(${QEL_CMAKE_DIR}/qelConfig.cmake.in ${PROJECT_BINARY_DIR}/qelConfig.cmake
                                INSTALL_DESTINATION ${QEL_INSTALL_CMAKEDIR})
  # 0.x: a new minor version may change the interface, so only the same major and minor version match.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/qelConfigVersion.cmake
                                   COMPATIBILITY SameMinorVersion)
  file(GLOB find_modules ${QEL_CMAKE_DIR}/Find*.cmake)
  install(FILES ${PROJECT_BINARY_DIR}/qelConfig.cmake ${PROJECT_BINARY_DIR}/qelConfigVersion.cmake
                ${find_modules} DESTINATION ${QEL_INSTALL_CMAKEDIR})

  # Static libraries link in reverse building order: each before the subsystems it builds on.
  set(libs)
  foreach(target IN LISTS subsystems)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(PREPEND libs -l${target})
    endif()
  endforeach()
  get_property(extra_libs GLOBAL PROPERTY QEL_PKG_CONFIG_LIBS)
  list(APPEND libs ${extra_libs})
  list(JOIN libs " " QEL_PC_LIBS)
  list(JOIN pkg_config_requires ", " QEL_PC_REQUIRES)
  # qel.pc names its prefix relative to its own folder, so an installed tree can be moved.
  file(RELATIVE_PATH QEL_PC_PREFIX_FROM_PCFILEDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" QEL_PC_PREFIX_FROM_PCFILEDIR ${QEL_PC_PREFIX_FROM_PCFILEDIR})
  configure_file(${QEL_CMAKE_DIR}/qel.pc.in ${PROJECT_BINARY_DIR}/qel.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/qel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

cmake_language(DEFER CALL qel_install_package)
