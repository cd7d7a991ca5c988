# The runner's viewer: runner/viewer's TypeScript, type-checked (a type
# error fails the build) and bundled with esbuild into the payload's viewer/
# folder, which the deployment uploads as the runner's static assets and the
# local runner serves.
find_program(NODE_EXECUTABLE node REQUIRED)
set(VIEWER_SOURCE ${CMAKE_CURRENT_LIST_DIR})
set(VIEWER_DIR ${RUNNER_PAYLOAD}/viewer)
set(VIEWER_TOOLS ${PROJECT_SOURCE_DIR}/node_modules)
if(NOT EXISTS ${VIEWER_TOOLS}/esbuild OR NOT EXISTS ${VIEWER_TOOLS}/typescript)
  message(FATAL_ERROR "esbuild and typescript are missing from node_modules: run scripts/setup")
endif()
file(GLOB_RECURSE VIEWER_INPUTS CONFIGURE_DEPENDS ${VIEWER_SOURCE}/src/*.ts)
list(APPEND VIEWER_INPUTS ${VIEWER_SOURCE}/index.html ${VIEWER_SOURCE}/styles.css ${VIEWER_SOURCE}/tsconfig.json
     ${VIEWER_SOURCE}/build.mjs ${PROJECT_SOURCE_DIR}/app/ui/src/markdown.ts)
add_custom_command(
  OUTPUT ${VIEWER_DIR}/index.html ${VIEWER_DIR}/app.js ${VIEWER_DIR}/styles.css ${VIEWER_DIR}/logo.png
         ${VIEWER_DIR}/gen/contracts.js
  COMMAND ${NODE_EXECUTABLE} ${VIEWER_TOOLS}/typescript/bin/tsc --noEmit -p ${VIEWER_SOURCE}/tsconfig.json
  COMMAND ${NODE_EXECUTABLE} ${VIEWER_SOURCE}/build.mjs ${VIEWER_DIR}
  DEPENDS ${VIEWER_INPUTS}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Type-checking and bundling the runner's viewer")
add_custom_target(runner-viewer ALL DEPENDS ${VIEWER_DIR}/app.js)
