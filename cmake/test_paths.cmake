# test_paths(TARGET [PUBLIC] NAME=VALUE...): compile definitions that tell a test or
# benchmark program where the programs it runs and the files it reads are. A
# VALUE that names a target stands for that target's file; any other VALUE is
# a path. Each inside the clone becomes a string literal relative to the top
# of the build tree, so that an object compiles the same in every clone at
# every path and the compiler cache finds it; test_support::built() makes it
# whole at run time. A path elsewhere stays as it is.
function(test_paths target)
  set(items ${ARGN})
  set(scope PRIVATE)
  if(ARGV1 STREQUAL "PUBLIC")
    set(scope PUBLIC)
    list(REMOVE_AT items 0)
  endif()
  foreach(item IN LISTS items)
    string(FIND "${item}" "=" eq)
    string(SUBSTRING "${item}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${item}" ${from} -1 value)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${value}" NORMALIZE in_source)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${value}" NORMALIZE in_build)
    if(TARGET "${value}")
      set(path "$<PATH:RELATIVE_PATH,$<TARGET_FILE:${value}>,${CMAKE_BINARY_DIR}>")
    elseif(in_source OR in_build)
      file(RELATIVE_PATH path "${CMAKE_BINARY_DIR}" "${value}")
      if(path STREQUAL "")
        set(path ".")
      endif()
    else()
      set(path "${value}")
    endif()
    target_compile_definitions(${target} ${scope} "${name}=\"${path}\"")
  endforeach()
endfunction()
