# Package config for consumers: find_package(tincta) from an install prefix gives tovi::tovi,
# sendra::sendra, vendaro::vendaro and, once it is built, tincta::tincta.
#
# Each library's own CMakeLists.txt installs its target into an export set of its own name,
# `install(TARGETS <lib> EXPORT <lib>Targets ...)`, with its headers; one export set per library
# keeps each namespace right. The tincta library (src/CMakeLists.txt) is expected to do
# `install(TARGETS tincta EXPORT tinctaTargets ...)` and to install its public and generated
# headers; this file only installs the export sets and the config files.

include(CMakePackageConfigHelpers)

set(TINCTA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tincta)

# Dependency order: the config includes them in this order.
set(TINCTA_EXPORTED_LIBRARIES "")
foreach(lib tovi sendra vendaro tincta)
  if(TARGET ${lib})
    install(EXPORT ${lib}Targets
      NAMESPACE ${lib}::
      DESTINATION ${TINCTA_INSTALL_CMAKEDIR})
    list(APPEND TINCTA_EXPORTED_LIBRARIES ${lib})
  endif()
endforeach()

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/tinctaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tinctaConfig.cmake
  INSTALL_DESTINATION ${TINCTA_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/tinctaConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/tinctaConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/tinctaConfigVersion.cmake
  DESTINATION ${TINCTA_INSTALL_CMAKEDIR})
