# The layer check over small trees: a sound one passes, and each crossing is refused with a
# message that names the file. Run as cmake -DCHECKER=<check_layers.cmake> -DWORK=<dir> -P ...
cmake_minimum_required(VERSION 3.25)
# A tree is files joined by "&", each path=include,include. Each case: name | the fault's text,
# "-" for a sound tree | files that replace or join the sound tree's.
set(SOUND "sys/a.h=&sys/a.cpp=sys/a.h&text/t.h=<cstdint>&http/core/b.h=sys/a.h,text/t.h&"
          "http/core/b.cpp=http/core/b.h,<cstddef>&http/connection.cpp=<asio.hpp>,http/core/b.h&"
          "http/server.h=&main.cpp=http/server.h,cli/o.h,text/t.h")
string(JOIN "" SOUND ${SOUND})
set(CASES
  "sound|-|"
  "sys sees http|sys/a.cpp includes \"http/core/b.h\"|sys/a.cpp=http/core/b.h"
  "text sees sys|text/t.h includes \"sys/a.h\": text/ sees only text/|text/t.h=sys/a.h"
  "http sees logging|http/core/b.cpp includes \"logging.h\"|http/core/b.cpp=logging.h"
  "http sees cli|http/connection.cpp includes \"cli/o.h\"|http/connection.cpp=cli/o.h"
  "core includes asio|http/core/b.cpp sees Asio|http/core/b.cpp=<asio.hpp>"
  "core includes an http header|http/core/b.h includes \"http/server.h\"|http/core/b.h=http/server.h"
  "asio through a core header|http/core/b.cpp sees Asio|http/core/c.h=<asio/io_context.hpp>&http/core/b.cpp=http/core/c.h"
  "app sees asio through an http header|main.cpp sees Asio|http/server.h=<asio.hpp>")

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
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer case(s) failed")
endif()
