# Installed programs and modules find libqktoken.so.1 in a private prefix
# (one outside the loader's own folders, e.g. $HOME/qk) without
# LD_LIBRARY_PATH: they carry the installed library folder as RUNPATH. In the
# loader's folders (prefix /usr, as in the Debian packages) they carry none.
# The build tree keeps CMake's build RUNPATH either way.
#
# CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES names only /lib, /usr/lib and the
# like; the multiarch folders (/usr/lib/x86_64-linux-gnu) come from the
# compilers' own lists.
set(_qk_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES}
    ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST _qk_system_libdirs)
  set(CMAKE_INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
endif()
unset(_qk_system_libdirs)
