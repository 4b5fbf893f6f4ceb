# Writes small_sweep/build.py: the project's version, and the commit the
# build was made from when the source tree is a git checkout of its own
# ("-dirty" when it holds changes not committed). Run at every build, it
# rewrites the file only when its content changes.
#
# cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P build_info.cmake

set(commit "")
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --show-toplevel
  OUTPUT_VARIABLE top RESULT_VARIABLE failed
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
# A source tree unpacked inside some other checkout is not that checkout.
if(NOT failed)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  file(REAL_PATH "${top}" top_real)
endif()
if(NOT failed AND source_real STREQUAL top_real)
  execute_process(
    COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE commit RESULT_VARIABLE failed
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(failed)
    set(commit "")
  else()
    execute_process(
      COMMAND git -C "${SOURCE_DIR}" diff --quiet HEAD --
      RESULT_VARIABLE changed ERROR_QUIET)
    if(changed)
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()

if(commit STREQUAL "")
  set(commit_value "None")
else()
  set(commit_value "\"${commit}\"")
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT
"\"\"\"Written by the build: what small-sweep was built from.\"\"\"

VERSION = \"${VERSION}\"
COMMIT = ${commit_value}
")
