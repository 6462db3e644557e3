# The API reference page that the server serves at /docs: the page, docs/openapi.yaml and the viewer
# (pinned in tools/apidocs, installed with npm ci) in bin/docs beside the server binary.
set(KELVORA_API_DOCS_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/docs)
set(KELVORA_API_DOCS_FILES
  ${KELVORA_API_DOCS_DIR}/index.html ${KELVORA_API_DOCS_DIR}/openapi.yaml ${KELVORA_API_DOCS_DIR}/redoc.standalone.js)
add_custom_command(
  OUTPUT ${KELVORA_API_DOCS_FILES}
  COMMAND ${CMAKE_SOURCE_DIR}/tools/apidocs/install ${KELVORA_API_DOCS_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/apidocs/install ${CMAKE_SOURCE_DIR}/tools/apidocs/index.html
    ${CMAKE_SOURCE_DIR}/tools/apidocs/package-lock.json ${CMAKE_SOURCE_DIR}/docs/openapi.yaml
  COMMENT "Installing the API reference page into ${KELVORA_API_DOCS_DIR}"
  VERBATIM)
add_custom_target(api_docs DEPENDS ${KELVORA_API_DOCS_FILES})
add_dependencies(server api_docs)
