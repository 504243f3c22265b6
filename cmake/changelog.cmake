# The package's changelog, in Debian's format: this version, with what
# changed for a sysop (packaging/changelog.txt, written for sysops, not the
# commits' subjects), dated by the commit it is built from.
file(READ "${SOURCE}/packaging/changelog.txt" entries)
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%cD
                  WORKING_DIRECTORY "${SOURCE}" OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT date)
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
file(WRITE "${OUT}" "vistorg (${VERSION}) unstable; urgency=medium\n\n${entries}\n -- Vistorg maintainers <maintainers@users.noreply.c-seed-7a948363.example>  ${date}\n")
