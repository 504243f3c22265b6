# The version of a build, from the repository it is built from: the newest
# tag vX.Y.Z before the commit (else the project's own version), then the
# commit's time in UTC and its short name, 1.0.0+20261226.045332.g1a2b3c4.
# A later commit is a newer version, for dpkg as for a person; a tree that
# is not a git checkout (a source tarball) has the base version alone.
function(vistorg_version base out)
  set(version "${base}")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --match "v[0-9]*" --abbrev=0
                    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE tag
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE tagged)
    if(tagged EQUAL 0 AND tag MATCHES "^v([0-9]+(\\.[0-9]+)*)$")
      set(version "${CMAKE_MATCH_1}")
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 "--format=%cd.g%h" --abbrev=7
                            --date=format-local:%Y%m%d.%H%M%S
                    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE commit
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE logged)
    if(logged EQUAL 0 AND commit MATCHES "^[0-9]+\\.[0-9]+\\.g[0-9a-f]+$")
      set(version "${version}+${commit}")
    endif()
    # A new commit or tag configures the build again, so the version moves.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 "${CMAKE_SOURCE_DIR}/.git/HEAD" "${CMAKE_SOURCE_DIR}/.git/logs/HEAD")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()
