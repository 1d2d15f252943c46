# The web console's hub and the record fields it writes: built into the tool, and into the
# hub's test and benchmark without the rest of the tool.
set(MIVO_WEB_HUB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../web/WebHub.cpp ${CMAKE_CURRENT_LIST_DIR}/../output/Fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../output/Json.cpp ${CMAKE_CURRENT_LIST_DIR}/../output/Output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../log/CanLog.cpp ${CMAKE_CURRENT_LIST_DIR}/../box/Obd2Pids.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../box/BitRates.cpp)
set(MIVO_WEB_HUB_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/..)

# Adds the hub to `target`.
function(mivo_add_web_hub target)
  target_sources(${target} PRIVATE ${MIVO_WEB_HUB_SOURCES})
  target_include_directories(${target} PRIVATE ${MIVO_WEB_HUB_INCLUDE})
  target_link_libraries(${target} PRIVATE mivo_dbc)  # the decoded signals it keeps
endfunction()
