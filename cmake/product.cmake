# Code that ships on the router: no exceptions, no RTTI, nothing that needs
# libstdc++ at run time (flash is scarce and it would pull a whole package).
function(product_target target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics)
endfunction()
