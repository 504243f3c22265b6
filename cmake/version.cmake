# The version of a build, from the repository it is built from: the newest
# tag vX.Y.Z before the commit (else the project's own version), then the
# commit's time in UTC and its short name, 1.0.0+20261226.045332.g1a2b3c4.
# A later commit is a newer version, for dpkg as for a person; a tree that
# is not a git checkout (a source tarball) has the base version alone.

# The version from git (the program git, the source tree) over base; usable
# at configure time and in cpack's own run (cmake/cpack_project.cmake.in).
function(vistorg_git_version git source base out)
  set(version "${base}")
  if(git AND EXISTS "${source}/.git")
    execute_process(COMMAND "${git}" describe --tags --match "v[0-9]*" --abbrev=0
                    WORKING_DIRECTORY "${source}" OUTPUT_VARIABLE tag
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE tagged)
    if(tagged EQUAL 0 AND tag MATCHES "^v([0-9]+(\\.[0-9]+)*)$")
      set(version "${CMAKE_MATCH_1}")
    endif()
    set(tz "$ENV{TZ}")
    set(ENV{TZ} UTC)  # the commit time in the version is UTC's
    execute_process(COMMAND "${git}" log -1 "--format=%cd.g%h" --abbrev=7
                            --date=format-local:%Y%m%d.%H%M%S
                    WORKING_DIRECTORY "${source}" OUTPUT_VARIABLE commit
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE logged)
    set(ENV{TZ} "${tz}")
    if(logged EQUAL 0 AND commit MATCHES "^[0-9]+\\.[0-9]+\\.g[0-9a-f]+$")
      set(version "${version}+${commit}")
    endif()
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

function(vistorg_version base out)
  find_package(Git QUIET)
  vistorg_git_version("${GIT_EXECUTABLE}" "${CMAKE_SOURCE_DIR}" "${base}" version)
  set(commitFiles "")
  if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
    # A new commit or tag configures the build again, so the version moves.
    # The files are the git directory's: a worktree's .git is a file naming it.
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --absolute-git-dir
                    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE gitDir
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    foreach(f HEAD logs/HEAD)
      if(gitDir AND EXISTS "${gitDir}/${f}")
        list(APPEND commitFiles "${gitDir}/${f}")
      endif()
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${commitFiles})
  endif()
  # For what must be made again at each commit (the changelog).
  set(VISTORG_COMMIT_FILES "${commitFiles}" PARENT_SCOPE)
  set(VISTORG_GIT_EXECUTABLE "${GIT_EXECUTABLE}" PARENT_SCOPE)
  set(${out} "${version}" PARENT_SCOPE)
endfunction()
