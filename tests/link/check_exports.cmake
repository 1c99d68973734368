# cmake -DOBJDUMP=... -DLIBRARY=... -DEXPECTED=name;name... -P check_exports.cmake
# Fails unless the DLL's export table holds exactly the expected names, as
# written: a decorated name (WQ_GetListDevices@12) is not the name looked up.
set(ENV{LC_ALL} C) # objdump's headings untranslated
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${LIBRARY} failed: ${result}")
endif()

# The name table follows "[Ordinal/Name Pointer] Table", one "[ n] name" a line.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${LIBRARY} exports nothing")
endif()
string(SUBSTRING "${dump}" ${start} -1 table)
string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(exported "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\n\t\\[ *[0-9]+\\] " "" name "${row}")
  list(APPEND exported "${name}")
endforeach()

list(SORT exported)
list(SORT EXPECTED)
if(NOT exported STREQUAL EXPECTED)
  message(FATAL_ERROR "${LIBRARY} exports\n  ${exported}\nexpected\n  ${EXPECTED}")
endif()
message(STATUS "${LIBRARY} exports exactly: ${exported}")
