cmake_minimum_required(VERSION 3.25)
# Fails when an include crosses the layers the wrong way. Run as
#   cmake -DSOURCE_DIR=<the src folder> -P check_layers.cmake
# The rooms, each a folder: sys/ and text/ (the byte classes) see only themselves; http/core/
# (the `http_core` target) sees itself, text/ and sys/; http/ (the `http` target) sees those
# and itself, never the application (cli/, logging.h, file_server.h); no http/core/ file
# includes a header of http/.
# On top, what a file sees of the system, directly or through the headers it includes:
# - only http/, the I/O room, sees <sys/epoll.h> and <sys/sendfile.h>: waiting on sockets and
#   sending files are its work;
# - http/core/ neither waits nor asks the machine (the time, the names of its interfaces): its
#   caller does, and hands it the answers as values. So it sees of the system's headers only the
#   types its interface needs, no standard header that reaches the machine, and of sys/ only
#   the headers named below.
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "check_layers: SOURCE_DIR '${SOURCE_DIR}' is not a folder")
endif()

set(IO_ONLY_HEADERS sys/epoll.h sys/sendfile.h)
# The system's headers http/core/ may see.
set(CORE_SYSTEM_HEADERS
    sys/socket.h  # sockaddr_storage, the accepted peer's address formatPeerAddress takes
    netinet/in.h)  # sockaddr_in and sockaddr_in6, the forms that address is read in
# The headers of sys/ http/core/ may include; what they include comes with them.
set(CORE_SYS_HEADERS
    sys/fd.h  # UniqueFd: an Answer owns the file it was handed; closing it looks nothing up
    sys/error.h)  # describeErrno: ServeFailure's words for an errno, a fixed table in libc
# Standard headers that reach the machine: the clock, files and the console, the environment
# and the locale, threads and waiting, signals, the random device.
set(MACHINE_STD_HEADERS
    chrono ctime fstream filesystem cstdio iostream cstdlib clocale locale thread mutex
    shared_mutex condition_variable future semaphore latch barrier stop_token csignal random)
list(JOIN CORE_SYSTEM_HEADERS ", " coreSystemText)
list(JOIN CORE_SYS_HEADERS ", " coreSysText)

# The room of a file is its folder.
function(roomOf file outVar)
  if(file MATCHES "^sys/")
    set(room sys)
  elseif(file MATCHES "^text/")
    set(room text)
  elseif(file MATCHES "^http/core/")
    set(room http_core)
  elseif(file MATCHES "^http/")
    set(room http)
  else()
    set(room app)
  endif()
  set(${outVar} ${room} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE FILES RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
list(SORT FILES)
set(FAULTS)
foreach(file ${FILES})
  roomOf("${file}" room)
  set(quoted_${file})
  set(angled_${file})
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      list(APPEND angled_${file} "${CMAKE_MATCH_1}")
    elseif(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(inc "${CMAKE_MATCH_1}")
      list(APPEND quoted_${file} "${inc}")
      if(room STREQUAL "sys" AND NOT inc MATCHES "^sys/")
        list(APPEND FAULTS "${file} includes \"${inc}\": sys/ sees only sys/")
      elseif(room STREQUAL "text" AND NOT inc MATCHES "^text/")
        list(APPEND FAULTS "${file} includes \"${inc}\": text/ sees only text/")
      elseif(room MATCHES "^http" AND NOT inc MATCHES "^(http|text|sys)/")
        list(APPEND FAULTS "${file} includes \"${inc}\": http/ must not see the application")
      elseif(room STREQUAL "http_core" AND inc MATCHES "^http/" AND NOT inc MATCHES "^http/core/")
        list(APPEND FAULTS "${file} includes \"${inc}\", a header of the I/O room http/")
      elseif(room STREQUAL "http_core" AND inc MATCHES "^sys/"
             AND NOT inc IN_LIST CORE_SYS_HEADERS)
        list(APPEND FAULTS
             "${file} includes \"${inc}\": of sys/, http/core/ sees only ${coreSysText}")
      endif()
    endif()
  endforeach()
  set(sees_${file} "${angled_${file}}")
endforeach()

# What a file sees of the system: its own <...> includes, joined by what the headers it includes
# see, until no file's set grows (each round carries it one include further, so the longest
# chain, at most every file, bounds the rounds).
list(LENGTH FILES rounds)
foreach(round RANGE ${rounds})
  set(grown FALSE)
  foreach(file ${FILES})
    foreach(inc ${quoted_${file}})
      foreach(header ${sees_${inc}})
        if(NOT header IN_LIST sees_${file})
          list(APPEND sees_${file} "${header}")
          set(grown TRUE)
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(NOT grown)
    break()
  endif()
endforeach()

# Why a file of `room` may not see the system header `header`; empty when it may.
function(whyNotSeen room header outVar)
  set(why "")
  if(header IN_LIST IO_ONLY_HEADERS AND NOT room STREQUAL "http")
    set(why ", which only the I/O room http/ may see")
  elseif(room STREQUAL "http_core" AND header MATCHES "[./]"
         AND NOT header IN_LIST CORE_SYSTEM_HEADERS)
    # A name with a dot or a slash is not the C++ library's.
    set(why ": of the system's headers, http/core/ sees only ${coreSystemText}, for its types")
  elseif(room STREQUAL "http_core" AND header IN_LIST MACHINE_STD_HEADERS)
    set(why ", which reaches the machine: http/core/ is handed what the machine says as values")
  endif()
  set(${outVar} "${why}" PARENT_SCOPE)
endfunction()

# Each fault is told where the header enters the room: at the file that includes it, or at the
# file whose include of another room's header brings it (a header of the same room that brings
# it is told itself). What a granted sys/ header brings comes with the grant.
foreach(file ${FILES})
  roomOf("${file}" room)
  foreach(header ${angled_${file}})
    whyNotSeen(${room} "${header}" why)
    if(why)
      list(APPEND FAULTS "${file} includes <${header}>${why}")
    endif()
  endforeach()
  foreach(inc ${quoted_${file}})
    roomOf("${inc}" incRoom)
    if(incRoom STREQUAL room OR inc IN_LIST CORE_SYS_HEADERS)
      continue()
    endif()
    foreach(header ${sees_${inc}})
      whyNotSeen(${room} "${header}" why)
      if(why AND NOT header IN_LIST angled_${file})
        list(APPEND FAULTS "${file} sees <${header}> through \"${inc}\"${why}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(FAULTS)
  list(REMOVE_DUPLICATES FAULTS)
  list(JOIN FAULTS "\n  " text)
  message(FATAL_ERROR "Includes that cross the layers:\n  ${text}")
endif()
