# Per-layer include roots. Headers are included by their layer's name
# ("codec/frame.h"), so one include root over src/ would let any layer reach
# any other. Instead each layer gets a root of its own in the build tree that
# holds a single link, <root>/<layer> -> src/<layer>; a target sees the roots
# of the layers it links and no others, and an include that runs the wrong
# way (platform including codec/, codec including archive/) does not compile.
#
# Where the build tree cannot hold symbolic links, every layer falls back to
# src/ itself: the build works, the check is lost.

function(qx_layer_headers target layer)
  set(root ${PROJECT_BINARY_DIR}/layer-headers/${layer})
  set(link ${root}/${layer})
  if(NOT IS_SYMLINK ${link})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${link} RESULT failed SYMBOLIC)
    if(failed)
      message(WARNING "No symbolic links here (${failed}): the layers' include roots fall back to src/, "
                      "so an include of a higher layer is not caught at build time.")
      set(root ${PROJECT_SOURCE_DIR}/src)
    endif()
  endif()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
endfunction()
