# Runs quorvane on a scratch copy of the example list and shows the list
# before and after. Called as: cmake -DQUORVANE=... -DLIST=... -DSCRATCH=... -P
file(MAKE_DIRECTORY "${SCRATCH}")
file(COPY_FILE "${LIST}" "${SCRATCH}/files.bbs")
file(READ "${SCRATCH}/files.bbs" before)
message("---- ${SCRATCH}/files.bbs before ----\n${before}")
execute_process(COMMAND "${QUORVANE}" "${SCRATCH}/files.bbs" RESULT_VARIABLE status)
file(READ "${SCRATCH}/files.bbs" after)
message("---- after quorvane ${SCRATCH}/files.bbs (exit status ${status}) ----\n${after}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "quorvane failed")
endif()
