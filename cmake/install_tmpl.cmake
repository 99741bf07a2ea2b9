# Installs the template engine as a package of its own: the public headers, the static
# library with the part of lib/text it links, a CMake package (find_package(tmpl CONFIG),
# target tmpl::tmpl) and a pkg-config file. Nothing else of the project is installed.
# GNUInstallDirs: included at the top, before the targets name its folders.
include(CMakePackageConfigHelpers)

set(tmpl_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tmpl)

install(FILES ${PROJECT_SOURCE_DIR}/lib/tmpl/tmpl.hpp ${PROJECT_SOURCE_DIR}/lib/tmpl/fields.hpp
              ${PROJECT_SOURCE_DIR}/lib/tmpl/sink.hpp ${PROJECT_SOURCE_DIR}/lib/tmpl/trusted.hpp
              ${PROJECT_SOURCE_DIR}/lib/tmpl/function.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tmpl COMPONENT tmpl)
install(TARGETS tmpl text EXPORT tmplTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tmpl)
install(EXPORT tmplTargets NAMESPACE tmpl:: DESTINATION ${tmpl_cmake_dir} COMPONENT tmpl)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tmplConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/tmplConfig.cmake
                              INSTALL_DESTINATION ${tmpl_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tmplConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tmplConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tmplConfigVersion.cmake
        DESTINATION ${tmpl_cmake_dir} COMPONENT tmpl)

# The .pc file finds its prefix from where it lies, so that --prefix at install time holds.
file(RELATIVE_PATH tmpl_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" tmpl_pc_to_prefix "${tmpl_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tmpl.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tmpl.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tmpl.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT tmpl)
