# Each target sees only the folders of the source tree it is given here and
# those of the targets it links, so an include of a higher layer does not
# build ("arrows only point down", docs/design.md).
#
# include_root(TARGET SCOPE PATH...): makes an include root of TARGET's own
# in the build tree, build/layers/TARGET, that holds a link to each PATH, a
# folder or a single header, under its own path (layers/comm/comm ->
# <source>/comm), and adds it to the target's include directories with SCOPE
# (PUBLIC for a layer, so what links it sees it; PRIVATE for a program or a
# test). Includes keep their spelling, "comm/Comm32.h", and no header is
# copied. A layer that publishes only some headers names them, and gives its
# private folders to an interface target of their own that the layer and its
# tests link (platform/win32). One call per target: the root is made afresh
# at each configure, so a path taken off the list is gone.
function(include_root target scope)
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${root})  # removes the links, not what they point to
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${path})
      message(FATAL_ERROR "include_root(${target}): no folder or file ${path}")
    endif()
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()
