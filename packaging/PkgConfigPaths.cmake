# Paths written into the .pc files. A relative install dir is expressed from the .pc file's
# own place (${pcfiledir}), so a moved copy, a DESTDIR stage or a multiarch libdir such as
# lib/x86_64-linux-gnu still resolves; an absolute one is written as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MIVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(MIVO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _mivo_pc_up "/r/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/r")
  string(REGEX REPLACE "/$" "" _mivo_pc_up "${_mivo_pc_up}")
  set(MIVO_PC_PREFIX "\${pcfiledir}/${_mivo_pc_up}")
  set(MIVO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  unset(_mivo_pc_up)
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(MIVO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(MIVO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
