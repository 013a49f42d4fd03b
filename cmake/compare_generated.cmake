# Runs a generator into the build tree and compares its output with the committed file:
# cmake -DGENERATOR=<tool> -DOUTPUT=<file> -DCOMMITTED=<file> -P compare_generated.cmake
execute_process(COMMAND ${GENERATOR} ${OUTPUT} RESULT_VARIABLE generated)
if(NOT generated EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed (${generated})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${COMMITTED} RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} differs from the generator's output ${OUTPUT}; regenerate it")
endif()
