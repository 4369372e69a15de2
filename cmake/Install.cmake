include(CMakePackageConfigHelpers)

install(TARGETS korvanrt EXPORT korvanrtTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY korvan_rt/include/korvanrt DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT korvanrtTargets NAMESPACE korvanrt::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvanrt)

configure_package_config_file(cmake/korvanrtConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/korvanrtConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvanrt)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/korvanrtConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvanrtConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/korvanrtConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvanrt)

configure_file(cmake/korvanrt.pc.in ${CMAKE_CURRENT_BINARY_DIR}/korvanrt.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvanrt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# A Python environment, on its own (not part of the default install):
#   cmake --install <build> --component python_env --prefix "$VIRTUAL_ENV"
# puts the reference model package korvan/ (the reference runner's module
# gen_ifms_and_ofms in korvan/backend/output_generation/) and the runtime
# library with the emulated device library into the site-packages directory
# of the interpreter the runtime embeds; python/CMakeLists.txt adds the Python
# package korvanrt (its extension module finds the libraries in korvanrt/lib).
set(KORVANRT_SITE_PACKAGES lib/python${KORVANRT_PYTHON_VERSION}/site-packages)
install(DIRECTORY tools/pack/python/korvan DESTINATION ${KORVANRT_SITE_PACKAGES}
        COMPONENT python_env EXCLUDE_FROM_ALL
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(TARGETS korvanrt qel_coreutil
        LIBRARY DESTINATION ${KORVANRT_SITE_PACKAGES}/korvanrt/lib
        COMPONENT python_env EXCLUDE_FROM_ALL)
