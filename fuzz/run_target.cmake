# One short, reproducible fuzz run for ctest: a fresh scratch corpus (so new
# inputs never land in the seed folder and every run starts alike), the seeds,
# a fixed random seed. Called with -DEXE= -DWORK= -DSEEDS=.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(
  COMMAND ${EXE} -runs=2000 -seed=1 -timeout=10 -artifact_prefix=${WORK}/ ${WORK} ${SEEDS}
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} stopped with ${rc}; the input is under ${WORK}")
endif()
