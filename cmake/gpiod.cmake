# Chooses the libgpiod API the daemon is built against. The daemon uses eight
# calls of the 1.x chip/line API; 2.x dropped that API, so with 2.x our own
# thin layer (wrenlink/gpio_v2_layer.cc) provides those eight calls over 2.x's
# request API. Everything links the target `gpiod_lib`.
#
#   GPIOD_API   auto (default): whichever series is found; 1 or 2: require it.
#   GPIOD_ROOT  prefix of an unpacked libgpiod (e.g. a package extracted with
#               dpkg-deb -x): headers and library are looked up only there.
#
# Sets GPIOD_INCLUDE, GPIOD_LIB (cache) and GPIOD_API_FOUND (1 or 2, cache).
include(CheckSymbolExists)
find_package(Threads REQUIRED)

set(GPIOD_API "auto" CACHE STRING "libgpiod API: auto, 1 or 2")
set_property(CACHE GPIOD_API PROPERTY STRINGS auto 1 2)
set(GPIOD_ROOT "" CACHE PATH "Prefix of an unpacked libgpiod to build against (empty: the system's)")

# A new root makes the earlier look-ups and checks stale.
if(NOT "${GPIOD_ROOT}" STREQUAL "${_GPIOD_ROOT_SEEN}")
  unset(GPIOD_INCLUDE CACHE)
  unset(GPIOD_LIB CACHE)
  set(_GPIOD_ROOT_SEEN "${GPIOD_ROOT}" CACHE INTERNAL "")
endif()

if(GPIOD_ROOT)
  find_path(GPIOD_INCLUDE gpiod.h PATHS ${GPIOD_ROOT}/usr/include ${GPIOD_ROOT}/include
    NO_DEFAULT_PATH REQUIRED)
  find_library(GPIOD_LIB gpiod PATHS
    ${GPIOD_ROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} ${GPIOD_ROOT}/usr/lib
    ${GPIOD_ROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE} ${GPIOD_ROOT}/lib
    NO_DEFAULT_PATH REQUIRED)
else()
  find_path(GPIOD_INCLUDE gpiod.h REQUIRED)
  find_library(GPIOD_LIB gpiod REQUIRED)
endif()

# The series is told by what header and library provide together: 2.x has
# the request API, 1.x the line objects.
if(NOT "${GPIOD_INCLUDE}|${GPIOD_LIB}" STREQUAL "${_GPIOD_CHECKED}")
  unset(GPIOD_HAS_REQUEST_LINES CACHE)
  unset(GPIOD_HAS_GET_LINE CACHE)
  set(_GPIOD_CHECKED "${GPIOD_INCLUDE}|${GPIOD_LIB}" CACHE INTERNAL "")
endif()
set(CMAKE_REQUIRED_INCLUDES ${GPIOD_INCLUDE})
set(CMAKE_REQUIRED_LIBRARIES ${GPIOD_LIB})
set(CMAKE_REQUIRED_QUIET ON)
check_symbol_exists(gpiod_chip_request_lines gpiod.h GPIOD_HAS_REQUEST_LINES)
check_symbol_exists(gpiod_chip_get_line gpiod.h GPIOD_HAS_GET_LINE)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)
unset(CMAKE_REQUIRED_QUIET)

if(GPIOD_HAS_REQUEST_LINES)
  set(_found 2)
elseif(GPIOD_HAS_GET_LINE)
  set(_found 1)
else()
  message(FATAL_ERROR "libgpiod at ${GPIOD_INCLUDE} / ${GPIOD_LIB} offers neither the 1.x nor the 2.x API")
endif()
if(NOT GPIOD_API STREQUAL "auto" AND NOT GPIOD_API STREQUAL _found)
  message(FATAL_ERROR "GPIOD_API=${GPIOD_API} but the libgpiod found (${GPIOD_LIB}) has the ${_found}.x API")
endif()
set(GPIOD_API_FOUND ${_found} CACHE INTERNAL "libgpiod API series built against")
message(STATUS "libgpiod: ${_found}.x API (${GPIOD_LIB})")

add_library(gpiod_lib INTERFACE)
if(_found EQUAL 1)
  target_include_directories(gpiod_lib INTERFACE ${GPIOD_INCLUDE})
  target_link_libraries(gpiod_lib INTERFACE ${GPIOD_LIB})
else()
  # Only the layer sees 2.x's gpiod.h: its chip type and gpiod_chip_open
  # differ from the 1.x ones the daemon's code names.
  add_library(wl_gpio_v2_layer STATIC ${CMAKE_SOURCE_DIR}/wrenlink/gpio_v2_layer.cc)
  target_include_directories(wl_gpio_v2_layer PRIVATE ${GPIOD_INCLUDE})
  target_include_directories(wl_gpio_v2_layer PUBLIC ${CMAKE_SOURCE_DIR}/wrenlink)
  target_link_libraries(wl_gpio_v2_layer PUBLIC ${GPIOD_LIB} Threads::Threads)
  product_target(wl_gpio_v2_layer)
  target_compile_definitions(gpiod_lib INTERFACE WL_GPIOD_V2_LAYER=1)
  target_link_libraries(gpiod_lib INTERFACE wl_gpio_v2_layer)
endif()
unset(_found)
