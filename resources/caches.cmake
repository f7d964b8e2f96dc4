# Makes the desktop's caches of file types, icons and desktop entries anew
# for an installed prefix, with the tools that are there, unless the files
# go to a staging folder (DESTDIR); a cache left with nothing to index (the
# last of its files uninstalled) is taken away. Run by cmake
# --install, and by scripts/uninstall as
#   cmake -DCMAKE_INSTALL_PREFIX=PREFIX -DQX_DATADIR=share -P caches.cmake
cmake_policy(VERSION 3.22) # in the scope of this script alone
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
if(NOT QX_DATADIR)
  set(QX_DATADIR share)
endif()
if(IS_ABSOLUTE "${QX_DATADIR}")
  set(datadir "${QX_DATADIR}")
else()
  set(datadir "${CMAKE_INSTALL_PREFIX}/${QX_DATADIR}")
endif()

# Each cache: its folder, what it indexes there, the files the tool makes
# (with commas), the tool and its arguments, all with bars between.
set(mime "${datadir}/mime")
set(icons "${datadir}/icons/hicolor")
set(apps "${datadir}/applications")
set(caches
    "${mime}|packages/*.xml|aliases,generic-icons,globs,globs2,icons,magic,mime.cache,subclasses,treemagic,types,version,XMLnamespaces|update-mime-database|${mime}"
    "${icons}|*/apps/*|icon-theme.cache|gtk-update-icon-cache|-q|-t|-f|${icons}"
    "${apps}|*.desktop|mimeinfo.cache|update-desktop-database|-q|${apps}")
foreach(cache ${caches})
  string(REPLACE "|" ";" cache "${cache}")
  list(GET cache 0 dir)
  list(GET cache 1 indexed)
  list(GET cache 2 made)
  list(SUBLIST cache 3 -1 command)
  if(NOT IS_DIRECTORY "${dir}")
    continue()
  endif()
  list(POP_FRONT command tool)
  unset(path)
  find_program(path ${tool} NO_CACHE)
  if(path)
    string(REPLACE ";" " " shown "${command}")
    message(STATUS "Updating: ${tool} ${shown}")
    execute_process(COMMAND ${path} ${command} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(WARNING "${tool} failed (${status}); run it again for the desktop to see the change")
    endif()
  endif()
  file(GLOB left "${dir}/${indexed}")
  if(NOT left)
    string(REPLACE "," ";" made "${made}")
    foreach(f ${made})
      file(REMOVE "${dir}/${f}")
    endforeach()
  endif()
endforeach()
