# The layer check over small trees: a sound one passes, and each crossing is refused with a
# message that names the file; the real tree passes. Run as
#   cmake -DCHECKER=<check_layers.cmake> -DWORK=<dir> -DREAL_TREE=<src> -P ...
cmake_minimum_required(VERSION 3.25)
# A tree is files joined by "&", each path=include,include. Each case: name | the fault's text,
# "-" for a sound tree | files that replace or join the sound tree's.
# The sound tree holds each allowance: epoll and sendfile in http/, the socket types and the
# granted sys/ headers (with what they include) in http/core/, the clock and more in the rest.
set(SOUND "sys/a.h=&sys/a.cpp=sys/a.h,<fcntl.h>&sys/fd.h=<unistd.h>&sys/error.h=<string>&"
          "sys/clock.h=<ctime>&text/t.h=<cstdint>&"
          "http/core/b.h=sys/fd.h,text/t.h,<sys/socket.h>&"
          "http/core/b.cpp=http/core/b.h,sys/error.h,<cstddef>,<netinet/in.h>&"
          "http/connection.cpp=<sys/epoll.h>,<sys/sendfile.h>,<thread>,http/core/b.h,sys/clock.h&"
          "http/server.h=&main.cpp=http/server.h,cli/o.h,text/t.h,sys/clock.h,<unistd.h>,<chrono>")
string(JOIN "" SOUND ${SOUND})
set(CASES
  "sound|-|"
  # The rooms.
  "sys sees http|sys/a.cpp includes \"http/core/b.h\"|sys/a.cpp=http/core/b.h"
  "text sees sys|text/t.h includes \"sys/a.h\": text/ sees only text/|text/t.h=sys/a.h"
  "http sees logging|http/core/b.cpp includes \"logging.h\"|http/core/b.cpp=logging.h"
  "http sees cli|http/connection.cpp includes \"cli/o.h\"|http/connection.cpp=cli/o.h"
  "core includes an http header|http/core/b.h includes \"http/server.h\"|http/core/b.h=http/server.h"
  # Only http/ sees epoll and sendfile.
  "sys includes epoll|sys/a.cpp includes <sys/epoll.h>, which only|sys/a.cpp=<sys/epoll.h>"
  "core includes sendfile|http/core/b.cpp includes <sys/sendfile.h>, which only|http/core/b.cpp=<sys/sendfile.h>"
  "app includes epoll|main.cpp includes <sys/epoll.h>, which only|main.cpp=<sys/epoll.h>"
  "app sees epoll through an http header|main.cpp sees <sys/epoll.h> through \"http/server.h\"|http/server.h=<sys/epoll.h>"
  # http/core/ sees of the system only its interface's types and the granted sys/ headers.
  "core includes the interface lookup|http/core/b.cpp includes <net/if.h>: of the system's headers|http/core/b.cpp=<net/if.h>"
  "core includes what a grant brings|http/core/b.h includes <unistd.h>: of the system's headers|http/core/b.h=<unistd.h>"
  "core includes the clock header|http/core/b.cpp includes \"sys/clock.h\": of sys/|http/core/b.cpp=sys/clock.h"
  "core includes the clock|http/core/b.cpp includes <ctime>, which reaches the machine|http/core/b.cpp=<ctime>"
  "core sees threads two headers down|http/core/b.h sees <thread> through \"text/t.h\", which reaches|text/u.h=<thread>&text/t.h=<cstdint>,text/u.h")

set(failures 0)
foreach(case ${CASES})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 fault)
  list(GET parts 2 extra)
  string(REPLACE " " "_" dirName "${name}")
  set(root "${WORK}/${dirName}")
  file(REMOVE_RECURSE "${root}")
  set(tree)
  string(REPLACE "&" ";" entries "${SOUND}&${extra}")
  foreach(entry ${entries})
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} path)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 includes)
    set(content_${path} "")
    string(REPLACE "," ";" includes "${includes}")
    foreach(inc ${includes})
      if(inc MATCHES "^<")
        string(APPEND content_${path} "#include ${inc}\n")
      else()
        string(APPEND content_${path} "#include \"${inc}\"\n")
      endif()
    endforeach()
    list(APPEND tree "${path}")
  endforeach()
  list(REMOVE_DUPLICATES tree)
  foreach(path ${tree})
    file(WRITE "${root}/${path}" "${content_${path}}")
  endforeach()

  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -P ${CHECKER}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(fault STREQUAL "-")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: refused a sound tree:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${out}" "${fault}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${name}: expected a refusal naming '${fault}', got (${rc}):\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${REAL_TREE} -P ${CHECKER}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(SEND_ERROR "the real tree: refused:\n${out}")
  math(EXPR failures "${failures} + 1")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer case(s) failed")
endif()
