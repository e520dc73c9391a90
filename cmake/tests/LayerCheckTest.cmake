cmake_minimum_required(VERSION 3.25)
# Configures the layer check's fixture project once per case and checks the
# outcome: the allowed graph configures; each upward link stops the
# configure step with a message naming both modules.
# Run as: cmake -DSOURCE_DIR=<project source> -DWORK_DIR=<scratch folder> -P LayerCheckTest.cmake
set(fixture ${WORK_DIR}/fixture)
file(REMOVE_RECURSE ${WORK_DIR})
file(COPY ${SOURCE_DIR}/cmake/tests/layers/CMakeLists.txt DESTINATION ${fixture})

# case | user module | used module (empty: must configure)
set(cases
  "none||"
  "platform-links-foundation|platform_base (platform/base, layer platform)|foundation_tools (foundation/tools, layer foundation)"
  "spamassassin-links-service|spamassassin_client (spamassassin/client, layer spamassassin)|service_supervisor (service/supervisor, layer service)"
  "service-links-spamassassin|service_supervisor (service/supervisor, layer service)|spamassassin_client (spamassassin/client, layer spamassassin)"
  "antivirus-links-addin-through-interface|antivirus_engine (antivirus/engine, layer antivirus)|addin_plugin (addin/plugin, layer addin)"
  "foundation-links-a-tool|foundation_tools (foundation/tools, layer foundation)|tools_checker (tools/checker, layer program)"
  "alias|foundation_tools (foundation/tools, layer foundation)|mailvane::supervisor")
set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 user)
  list(GET fields 2 used)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${fixture} -B ${WORK_DIR}/build-${name}
            -DMAILVANE_LAYERS_FILE=${SOURCE_DIR}/cmake/MailvaneLayers.cmake -DUPWARD=${name}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
  if(user STREQUAL "")
    if(NOT result EQUAL 0)
      string(APPEND failures "\n${name}: the allowed graph did not configure:\n${output}")
    endif()
  elseif(result EQUAL 0)
    string(APPEND failures "\n${name}: the upward link was accepted")
  else()
    string(FIND "${flat}" "Layer check: a library links upwards" at_title)
    string(FIND "${flat}" "${user} links ${used}" at_pair)
    if(at_title LESS 0 OR at_pair LESS 0)
      string(APPEND failures "\n${name}: the error does not name ${user} and ${used}:\n${output}")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
if(failures)
  message(FATAL_ERROR "Layer check test failed:${failures}")
endif()
message(STATUS "Layer check: the allowed graph configures, every upward link is refused")
