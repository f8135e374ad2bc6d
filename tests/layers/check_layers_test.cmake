# The layer check over small trees: a sound one passes, and each crossing is refused with a
# message that names the file. Run as cmake -DCHECKER=<check_layers.cmake> -DWORK=<dir> -P ...
cmake_minimum_required(VERSION 3.25)
# A tree is files joined by "&", each path=include,include. Each case: name | the fault's text,
# "-" for a sound tree | files that replace or join the sound tree's.
set(SOUND "sys/a.h=&sys/a.cpp=sys/a.h&http/b.h=sys/a.h&http/b.cpp=http/b.h,<cstddef>&"
          "http/connection.cpp=<asio.hpp>,http/b.h&http/server.h=&main.cpp=http/server.h,cli/o.h")
string(JOIN "" SOUND ${SOUND})
set(CASES
  "sound|-|"
  "sys sees http|sys/a.cpp includes \"http/b.h\"|sys/a.cpp=http/b.h"
  "http sees logging|http/b.cpp includes \"logging.h\"|http/b.cpp=logging.h"
  "http sees cli|http/b.cpp includes \"cli/o.h\"|http/b.cpp=cli/o.h"
  "core includes asio|http/b.cpp sees Asio|http/b.cpp=<asio.hpp>"
  "core includes an http header|http/b.h includes \"http/connection.h\"|http/b.h=http/connection.h"
  "asio through a core header|http/b.cpp sees Asio|http/c.h=<asio/io_context.hpp>&http/b.cpp=http/c.h"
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
