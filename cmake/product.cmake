# Code that ships on the router: no exceptions, no RTTI, nothing that needs
# libstdc++ at run time (flash is scarce and it would pull a whole package).
option(SIZE_OPTIMISED "Shipped code in one section per function and object; the daemons' link drops unused ones" OFF)

function(product_target target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics)
  if(SIZE_OPTIMISED)
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -Wl,--gc-sections)
    endif()
  endif()
endfunction()
