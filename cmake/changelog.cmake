# The package's changelog, in Debian's format: this version, with the
# subjects of the commits since the previous tag (at most the last 50).
find_package(Git QUIET)
set(entries "")
if(GIT_FOUND AND EXISTS "${SOURCE}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --match "v[0-9]*" --abbrev=0 HEAD^
                  WORKING_DIRECTORY "${SOURCE}" OUTPUT_VARIABLE since OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(range HEAD)
  if(since)
    set(range "${since}..HEAD")
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" log --no-merges -50 "--format=  * %s" ${range}
                  WORKING_DIRECTORY "${SOURCE}" OUTPUT_VARIABLE entries ERROR_QUIET)
  execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%cD
                  WORKING_DIRECTORY "${SOURCE}" OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT entries)
  set(entries "  * Built from a source tree without its history.\n")
endif()
if(NOT date)
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
file(WRITE "${OUT}" "vistorg (${VERSION}) unstable; urgency=medium\n\n${entries}\n -- Vistorg maintainers <maintainers@users.noreply.c-seed-7a948363.example>  ${date}\n")
