# Runs at install time (included by the install script): writes the desktop
# entry with the installed program's full path, which only the install knows
# (cmake --install --prefix chooses it then). Expects HALYX_ENTRY_TEMPLATE,
# HALYX_APP_ID, HALYX_BINDIR and HALYX_APPLICATIONS_DIR.
if(IS_ABSOLUTE "${HALYX_BINDIR}")
  set(program "${HALYX_BINDIR}/halyx-desktop")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${HALYX_BINDIR}/halyx-desktop")
endif()

# The Exec key's quoting (Desktop Entry Specification): "%" doubled; a path
# with a reserved character in double quotes, with '"', '`', '$' and '\'
# escaped inside; then the string escape of every backslash.
string(REPLACE "%" "%%" HALYX_ENTRY_EXEC "${program}")
if(HALYX_ENTRY_EXEC MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" HALYX_ENTRY_EXEC "${HALYX_ENTRY_EXEC}")
  set(HALYX_ENTRY_EXEC "\"${HALYX_ENTRY_EXEC}\"")
endif()
string(REPLACE "\\" "\\\\" HALYX_ENTRY_EXEC "${HALYX_ENTRY_EXEC}")

if(IS_ABSOLUTE "${HALYX_APPLICATIONS_DIR}")
  set(entry "$ENV{DESTDIR}${HALYX_APPLICATIONS_DIR}/${HALYX_APP_ID}.desktop")
else()
  set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${HALYX_APPLICATIONS_DIR}/${HALYX_APP_ID}.desktop")
endif()
message(STATUS "Installing: ${entry}")
configure_file("${HALYX_ENTRY_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
