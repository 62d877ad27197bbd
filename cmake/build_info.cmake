# Writes the source that says which commit this build is from (internal/version/version.h).
# The internal_version target runs it at every build; it rewrites OUTPUT only when the text
# changes, so a new commit recompiles that one small file and relinks the programs, and
# nothing else is rebuilt.
#
#   cmake -DSOURCE_DIR=... -DTEMPLATE=... -DOUTPUT=... -DVERSION=... -DBUILD_TYPE=... \
#         [-DCOMMIT=...] -P cmake/build_info.cmake
#
# COMMIT, when given, is used as it stands (the image build passes the commit in, since its
# build context holds no .git). Otherwise it is the commit git names for SOURCE_DIR, with
# "-dirty" after it when tracked files differ from that commit, or "unknown" when SOURCE_DIR is
# not the top of a git checkout (a source archive, the image's build context) or git is missing.
cmake_minimum_required(VERSION 3.25)

if(COMMIT STREQUAL "")
  set(COMMIT unknown)
  find_program(_git git)
  if(_git)
    # git status must not take the index lock that a git command of the user may hold.
    set(ENV{GIT_OPTIONAL_LOCKS} 0)
    execute_process(COMMAND "${_git}" -C "${SOURCE_DIR}" rev-parse --show-toplevel HEAD
                    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_rc EQUAL 0)
      string(REPLACE "\n" ";" _out "${_out}")
      list(GET _out 0 _top)
      list(GET _out 1 _head)
      file(REAL_PATH "${_top}" _top)
      file(REAL_PATH "${SOURCE_DIR}" _source)
      # A source tree unpacked inside some other checkout is not that checkout's commit.
      if(_top STREQUAL _source)
        set(COMMIT "${_head}")
        execute_process(COMMAND "${_git}" -C "${SOURCE_DIR}" status --porcelain
                                --untracked-files=no
                        RESULT_VARIABLE _rc OUTPUT_VARIABLE _changes ERROR_QUIET)
        if(NOT _rc EQUAL 0 OR NOT _changes STREQUAL "")
          string(APPEND COMMIT "-dirty")
        endif()
      endif()
    endif()
  endif()
endif()

configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
