# Debian's header-only CLI11 and nlohmann_json for a Windows cross build.
# Their headers are copied into a folder of the build tree that holds them
# alone, never /usr/include itself, whose Linux headers must stay out of a
# Windows build; find_package() then finds them there through <Package>_DIR,
# with Debian's own version check.

# zemo_debian_header_only(PACKAGE TARGET FOLDER...): the FOLDERs of
# /usr/include as the imported target TARGET of find_package(PACKAGE).
function(zemo_debian_header_only package target)
  set(root ${CMAKE_BINARY_DIR}/debian-header-only)
  foreach(folder ${ARGN})
    file(COPY /usr/include/${folder} DESTINATION ${root}/include)
  endforeach()
  file(COPY /usr/share/cmake/${package}/${package}ConfigVersion.cmake DESTINATION ${root}/${package})
  file(WRITE ${root}/${package}/${package}Config.cmake
       "if(NOT TARGET ${target})\n"
       "  add_library(${target} INTERFACE IMPORTED)\n"
       "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${root}/include)\n"
       "endif()\n")
  set(${package}_DIR ${root}/${package} CACHE PATH "Debian's ${package} headers for the cross build" FORCE)
endfunction()

zemo_debian_header_only(nlohmann_json nlohmann_json::nlohmann_json nlohmann)
zemo_debian_header_only(CLI11 CLI11::CLI11 CLI)
