# Chooses the bus libraries: the system's libubox/libubus (the router build;
# they ship no pkg-config files) or our bundled subset (Debian, CI, hosts).
# Everything links the aliases bus::ubox, bus::ubus and bus::blobmsg_json.
find_path(SYSTEM_UBUS_INCLUDE libubus.h)
find_library(SYSTEM_UBOX_LIB ubox)
find_library(SYSTEM_UBUS_LIB ubus)
find_library(SYSTEM_BLOBMSG_JSON_LIB blobmsg_json)

# The bus daemon's socket. The router's headers do not name it: its build
# passes it to the daemon, the library and the tools as a compiler
# definition, and so does ours, to everything that uses the bus.
set(UBUS_UNIX_SOCKET "/var/run/ubus/ubus.sock" CACHE STRING "The bus daemon's socket")

set(_have_system OFF)
if(SYSTEM_UBUS_INCLUDE AND SYSTEM_UBOX_LIB AND SYSTEM_UBUS_LIB)
  set(_have_system ON)
endif()

if(BUS_LIBRARY STREQUAL "system")
  if(NOT _have_system)
    message(FATAL_ERROR "BUS_LIBRARY=system but libubus.h/libubox/libubus were not found")
  endif()
  set(BUS_IS_BUNDLED OFF)
elseif(BUS_LIBRARY STREQUAL "bundled")
  set(BUS_IS_BUNDLED ON)
elseif(_have_system)
  set(BUS_IS_BUNDLED OFF)
else()
  set(BUS_IS_BUNDLED ON)
endif()

if(BUS_IS_BUNDLED)
  message(STATUS "Bus libraries: bundled subset")
  add_subdirectory(${CMAKE_SOURCE_DIR}/ubus ${CMAKE_BINARY_DIR}/ubus)
  target_compile_definitions(ubus PUBLIC "UBUS_UNIX_SOCKET=\"${UBUS_UNIX_SOCKET}\"")
else()
  message(STATUS "Bus libraries: system (${SYSTEM_UBUS_LIB})")
  add_library(bus_ubox INTERFACE)
  target_include_directories(bus_ubox INTERFACE ${SYSTEM_UBUS_INCLUDE})
  target_link_libraries(bus_ubox INTERFACE ${SYSTEM_UBOX_LIB})
  add_library(bus_ubus INTERFACE)
  target_link_libraries(bus_ubus INTERFACE ${SYSTEM_UBUS_LIB} bus_ubox)
  target_compile_definitions(bus_ubus INTERFACE "UBUS_UNIX_SOCKET=\"${UBUS_UNIX_SOCKET}\"")
  add_library(bus_blobmsg_json INTERFACE)
  if(SYSTEM_BLOBMSG_JSON_LIB)
    # blobmsg_json.h hands out json-c objects: its users call json-c too.
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(SYSTEM_JSONC REQUIRED IMPORTED_TARGET json-c)
    target_link_libraries(bus_blobmsg_json INTERFACE ${SYSTEM_BLOBMSG_JSON_LIB} bus_ubox PkgConfig::SYSTEM_JSONC)
  endif()
  add_library(bus::ubox ALIAS bus_ubox)
  add_library(bus::ubus ALIAS bus_ubus)
  add_library(bus::blobmsg_json ALIAS bus_blobmsg_json)
endif()
