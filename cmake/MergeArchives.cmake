# Joins static archives into one archive of one object, in which only what the headers mark
# QORVEL_API is global:
#   cmake -DAR=ar -DCXX=g++ "-DCXX_FLAGS=..." -DREADELF=readelf -DOBJCOPY=objcopy
#         -DOUTPUT=libx.a "-DPARTS=a.a;b.a" -P this
# The parts' objects are linked into one relocatable object (the compiler's driver, given the
# build's flags, picks the word size), and every strong symbol they defined hidden is made local
# to it. Weak ones (inline functions, template instances, which a client may define as well) stay
# as they are: a client's copy and the library's are then one.
cmake_minimum_required(VERSION 3.20)
set(work ${OUTPUT}.parts)
file(REMOVE_RECURSE ${work})
set(objects)
set(index 0)
foreach(part ${PARTS})
  math(EXPR index "${index} + 1")
  file(MAKE_DIRECTORY ${work}/${index})
  execute_process(COMMAND ${AR} t ${part} OUTPUT_VARIABLE members RESULT_VARIABLE status)
  string(REGEX REPLACE "\n$" "" members "${members}")
  string(REPLACE "\n" ";" members "${members}")
  set(unique ${members})
  list(REMOVE_DUPLICATES unique)
  list(LENGTH members count)
  list(LENGTH unique unique_count)
  if(NOT status EQUAL 0 OR NOT count EQUAL unique_count)
    message(FATAL_ERROR "cannot merge ${part}: unreadable, or two members of one name")
  endif()
  execute_process(COMMAND ${AR} x ${part} WORKING_DIRECTORY ${work}/${index}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${part}")
  endif()
  foreach(member ${members})
    list(APPEND objects ${work}/${index}/${member})
  endforeach()
endforeach()

separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS}")
execute_process(COMMAND ${CXX} ${flags} -r -nostdlib -o ${work}/qorvel.o ${objects}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot link the parts into one object")
endif()
# readelf -sW: Num: Value Size Type Bind Vis Ndx Name
execute_process(COMMAND ${READELF} -sW ${work}/qorvel.o OUTPUT_VARIABLE table
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of the joined object")
endif()
string(REGEX MATCHALL "[^\n]+ GLOBAL +HIDDEN +[0-9]+ [^\n]+" hidden "${table}")
# A COMDAT group is matched across objects by its signature's name, so a signature made local
# would still stand for a client's group of that name, which the linker may then drop in favour
# of the library's: those stay (on 32-bit x86, __x86.get_pc_thunk.* are such groups).
execute_process(COMMAND ${READELF} -gW ${work}/qorvel.o OUTPUT_VARIABLE groups)
string(REGEX MATCHALL "\\[[^]\n]+\\] contains" found "${groups}")
set(signatures)
foreach(match ${found})
  string(REGEX REPLACE "^\\[(.*)\\] contains$" "\\1" signature "${match}")
  list(APPEND signatures "${signature}")
endforeach()
set(names "")
foreach(line ${hidden})
  string(REGEX REPLACE ".* GLOBAL +HIDDEN +[0-9]+ " "" name "${line}")
  if(NOT name IN_LIST signatures)
    string(APPEND names "${name}\n")
  endif()
endforeach()
file(WRITE ${work}/local.txt "${names}")
execute_process(COMMAND ${OBJCOPY} --localize-symbols=${work}/local.txt ${work}/qorvel.o
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot make the library's own symbols local")
endif()

file(REMOVE ${OUTPUT}.new)
execute_process(COMMAND ${AR} qcsD ${OUTPUT}.new ${work}/qorvel.o RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot write ${OUTPUT}")
endif()
file(RENAME ${OUTPUT}.new ${OUTPUT})
file(REMOVE_RECURSE ${work})
