# The web UI: web/ui is built with npm and Vite into the build directory, and
# every file of the output is laid into nimbrel_core as a generated table
# (src/web/embedded_file.h). Without npm, or with -DNIMBREL_WEB_UI=OFF, the
# table is empty and the service answers its page paths with 503.
option(NIMBREL_WEB_UI "Build the web UI and embed it in the executable" ON)

set(NIMBREL_UI_SOURCE_DIR ${PROJECT_SOURCE_DIR}/web/ui)
set(NIMBREL_UI_BINARY_DIR ${PROJECT_BINARY_DIR}/web_ui)
set(NIMBREL_UI_DIST_DIR ${NIMBREL_UI_BINARY_DIR}/dist)
set(NIMBREL_UI_EMBED_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake)

if(NIMBREL_WEB_UI)
  find_program(NIMBREL_NPM npm)
  if(NOT NIMBREL_NPM)
    message(WARNING "npm not found: building without the web UI (scripts/setup installs it)")
  endif()
endif()

if(NIMBREL_WEB_UI AND NIMBREL_NPM)
  set(NIMBREL_UI_TABLE ${NIMBREL_UI_BINARY_DIR}/embedded_ui_files.cpp)
  file(GLOB_RECURSE NIMBREL_UI_INPUTS CONFIGURE_DEPENDS
    ${NIMBREL_UI_SOURCE_DIR}/src/*
    ${NIMBREL_UI_SOURCE_DIR}/public/*)
  list(APPEND NIMBREL_UI_INPUTS
    ${NIMBREL_UI_SOURCE_DIR}/index.html
    ${NIMBREL_UI_SOURCE_DIR}/vite.config.ts
    ${NIMBREL_UI_SOURCE_DIR}/tsconfig.json)

  # node_modules comes from the lockfile alone. The stamp sits inside
  # node_modules, so a deleted node_modules is installed again too.
  set(NIMBREL_UI_INSTALLED ${NIMBREL_UI_SOURCE_DIR}/node_modules/.nimbrel-installed)
  add_custom_command(
    OUTPUT ${NIMBREL_UI_INSTALLED}
    COMMAND ${NIMBREL_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${NIMBREL_UI_INSTALLED}
    WORKING_DIRECTORY ${NIMBREL_UI_SOURCE_DIR}
    DEPENDS ${NIMBREL_UI_SOURCE_DIR}/package.json ${NIMBREL_UI_SOURCE_DIR}/package-lock.json
    COMMENT "Installing the web UI's npm packages (npm ci)"
    VERBATIM)

  add_custom_command(
    OUTPUT ${NIMBREL_UI_TABLE}
    COMMAND ${NIMBREL_NPM} run --silent build --
            --outDir ${NIMBREL_UI_DIST_DIR} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -DDIST_DIR=${NIMBREL_UI_DIST_DIR} -DOUTPUT=${NIMBREL_UI_TABLE}
            -P ${NIMBREL_UI_EMBED_SCRIPT}
    WORKING_DIRECTORY ${NIMBREL_UI_SOURCE_DIR}
    DEPENDS ${NIMBREL_UI_INSTALLED} ${NIMBREL_UI_INPUTS} ${NIMBREL_UI_EMBED_SCRIPT}
    COMMENT "Building the web UI and embedding it"
    VERBATIM)
else()
  # An empty table, written now: nothing to build.
  set(NIMBREL_UI_TABLE ${NIMBREL_UI_BINARY_DIR}/embedded_ui_files_none.cpp)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${NIMBREL_UI_TABLE} -P ${NIMBREL_UI_EMBED_SCRIPT}
    COMMAND_ERROR_IS_FATAL ANY)
endif()

# The literals are long by design.
set_source_files_properties(${NIMBREL_UI_TABLE} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
target_sources(nimbrel_core PRIVATE ${NIMBREL_UI_TABLE})
