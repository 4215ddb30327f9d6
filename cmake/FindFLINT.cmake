# Finds FLINT (Fast Library for Number Theory) and provides it as the imported target FLINT::FLINT, which
# links GMP::GMP. Sets FLINT_FOUND, FLINT_INCLUDE_DIR and FLINT_LIBRARY. The headers are included as
# <flint/...>.
include(CMakeFindDependencyMacro)
find_dependency(GMP)
find_path(FLINT_INCLUDE_DIR flint/flint.h)
find_library(FLINT_LIBRARY flint)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(FLINT REQUIRED_VARS FLINT_LIBRARY FLINT_INCLUDE_DIR)

if(FLINT_FOUND AND NOT TARGET FLINT::FLINT)
  add_library(FLINT::FLINT UNKNOWN IMPORTED)
  set_target_properties(FLINT::FLINT PROPERTIES IMPORTED_LOCATION ${FLINT_LIBRARY}
                                                INTERFACE_INCLUDE_DIRECTORIES ${FLINT_INCLUDE_DIR}
                                                INTERFACE_LINK_LIBRARIES GMP::GMP)
endif()
mark_as_advanced(FLINT_INCLUDE_DIR FLINT_LIBRARY)
