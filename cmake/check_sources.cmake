# kelvora_check_sources(LISTED...): fails the configure step when a .cpp under the source folders is in
# none of the given lists (relative paths). The glob is re-checked at every build, so a file added
# later re-runs this check too.
function(kelvora_check_sources)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/config/*.cpp ${CMAKE_SOURCE_DIR}/internal/*.cpp ${CMAKE_SOURCE_DIR}/cmd/*.cpp
    ${CMAKE_SOURCE_DIR}/tests/*.cpp ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  set(missing)
  foreach(file IN LISTS found)
    if(NOT file IN_LIST ARGN)
      list(APPEND missing ${file})
    endif()
  endforeach()
  set(gone)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${file})
      list(APPEND gone ${file})
    endif()
  endforeach()
  if(missing OR gone)
    list(JOIN missing "\n  " missing_text)
    list(JOIN gone "\n  " gone_text)
    message(FATAL_ERROR "cmake/sources.cmake is out of date.\n"
      "In no target's list (add each to its target's list, or delete it):\n  ${missing_text}\n"
      "Listed but absent:\n  ${gone_text}")
  endif()
endfunction()
