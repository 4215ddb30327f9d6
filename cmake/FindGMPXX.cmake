# Finds the C++ interface of the GNU multiple precision library and provides it as the imported target
# GMP::GMPXX, which links GMP::GMP. Sets GMPXX_FOUND, GMPXX_INCLUDE_DIR and GMPXX_LIBRARY.
include(CMakeFindDependencyMacro)
find_dependency(GMP)
find_path(GMPXX_INCLUDE_DIR gmpxx.h)
find_library(GMPXX_LIBRARY gmpxx)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(GMPXX REQUIRED_VARS GMPXX_LIBRARY GMPXX_INCLUDE_DIR)

if(GMPXX_FOUND AND NOT TARGET GMP::GMPXX)
  add_library(GMP::GMPXX UNKNOWN IMPORTED)
  set_target_properties(GMP::GMPXX PROPERTIES IMPORTED_LOCATION ${GMPXX_LIBRARY}
                                              INTERFACE_INCLUDE_DIRECTORIES ${GMPXX_INCLUDE_DIR}
                                              INTERFACE_LINK_LIBRARIES GMP::GMP)
endif()
mark_as_advanced(GMPXX_INCLUDE_DIR GMPXX_LIBRARY)
