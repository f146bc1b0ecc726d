# A short regression run of one fuzz target (cmake -P): its committed seeds, then RUNS inputs in all with a
# fixed seed. New inputs go to a fresh scratch corpus under WORK; a failing input is kept there as crash-*.
foreach(variable FUZZER SEEDS WORK RUNS MAX_LEN)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "run_target.cmake: ${variable} is not set")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
execute_process(COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=${MAX_LEN} -artifact_prefix=${WORK}/
                        ${WORK}/corpus ${SEEDS}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${result}); the input that failed is in ${WORK}")
endif()
