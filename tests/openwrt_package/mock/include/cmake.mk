# Stand-in for OpenWrt's cmake.mk: the package only adds to CMAKE_OPTIONS.
CMAKE_OPTIONS?=
