# Code that ships on the router: no exceptions, no RTTI, nothing that needs
# libstdc++ at run time (flash is scarce and it would pull a whole package).
# A size build (MinSizeRel) is the router's build: on unless asked otherwise.
if(CMAKE_BUILD_TYPE STREQUAL "MinSizeRel")
  set(_size_optimised_default ON)
else()
  set(_size_optimised_default OFF)
endif()
option(SIZE_OPTIMISED "Shipped code in one section per function and object; the daemons' link drops unused ones"
  ${_size_optimised_default})

function(product_target target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE" OR _type STREQUAL "SHARED_LIBRARY")
    # g++ links the shared libgcc first, and on 32-bit targets such as MIPS
    # that one also exports the 64-bit division helpers (__udivdi3, ...): the
    # daemons would need libgcc_s.so at run time. Without exceptions nothing
    # else of it is used, so the helpers come from the static libgcc.
    target_link_options(${target} PRIVATE -static-libgcc)
  endif()
  if(SIZE_OPTIMISED)
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -Wl,--gc-sections)
    endif()
  endif()
endfunction()
