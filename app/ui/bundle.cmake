# The page: app/ui's TypeScript, type-checked (a type error fails the build)
# and bundled with esbuild into TAVRINE_UI_DIR; TAVRINE_UI_OUTPUTS lists the
# files there. Included by shell/CMakeLists.txt, which embeds them.
find_program(NODE_EXECUTABLE node REQUIRED)
set(TAVRINE_UI_SOURCE ${PROJECT_SOURCE_DIR}/app/ui)
set(TAVRINE_UI_DIR ${CMAKE_BINARY_DIR}/app-ui)
set(TAVRINE_UI_OUTPUTS ${TAVRINE_UI_DIR}/index.html ${TAVRINE_UI_DIR}/app.js ${TAVRINE_UI_DIR}/style.css)
set(TAVRINE_UI_TOOLS ${PROJECT_SOURCE_DIR}/node_modules)
if(NOT EXISTS ${TAVRINE_UI_TOOLS}/esbuild OR NOT EXISTS ${TAVRINE_UI_TOOLS}/typescript)
  message(FATAL_ERROR "esbuild and typescript are missing from node_modules: run scripts/setup")
endif()
file(GLOB_RECURSE TAVRINE_UI_INPUTS CONFIGURE_DEPENDS ${TAVRINE_UI_SOURCE}/src/*.ts)
list(APPEND TAVRINE_UI_INPUTS ${TAVRINE_UI_SOURCE}/index.html ${TAVRINE_UI_SOURCE}/style.css
     ${TAVRINE_UI_SOURCE}/tsconfig.json ${TAVRINE_UI_SOURCE}/build.mjs)
add_custom_command(
  OUTPUT ${TAVRINE_UI_OUTPUTS}
  COMMAND ${NODE_EXECUTABLE} ${TAVRINE_UI_TOOLS}/typescript/bin/tsc --noEmit -p ${TAVRINE_UI_SOURCE}/tsconfig.json
  COMMAND ${NODE_EXECUTABLE} ${TAVRINE_UI_SOURCE}/build.mjs ${TAVRINE_UI_DIR}
  DEPENDS ${TAVRINE_UI_INPUTS}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Type-checking and bundling the page")
