# Fails when a classic program holds an object of the runtime (quarbel_simulation_runtime): its
# C++ namespace, the reporters the bridge calls weakly, or the records' exported data.
foreach(program ${PROGRAMS})
  execute_process(COMMAND nm -C --defined-only ${program} OUTPUT_VARIABLE symbols
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${program}")
  endif()
  string(REGEX MATCHALL
    "quarbel_simulation_runtime::[^\n]*|[TDRB] (qbw_assert_report|qbw_fatal|qbw_thread_data|qbw_td_off_sim_jumper|SIZERINGBUFFER|qbx_flag)\n"
    found "${symbols}")
  if(found)
    list(LENGTH found count)
    list(GET found 0 first)
    message(FATAL_ERROR "${program} links ${count} symbols of the runtime, first: ${first}")
  endif()
endforeach()
message(STATUS "no runtime object in ${PROGRAMS}")
